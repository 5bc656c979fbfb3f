#include "DemoCommand.h"

#include "AdminDatabase.h"
#include "Clerks.h"
#include "CommandLine.h"
#include "DemoDatabase.h"
#include "PostgresLoad.h"
#include "PostgresOptions.h"
#include "UniversityData.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <cmath>
#include <filesystem>
#include <optional>

namespace {

const QString kBootstrapLogin = QStringLiteral("bootstrap-login");
const QString kBootstrapPassword = QStringLiteral("bootstrap-password");
const QString kForce = QStringLiteral("force");
const QString kScale = QStringLiteral("scale");

// A file that is built under a temporary name beside its place and moved into the place only
// when it is complete; until then, and after a failure, the place is untouched.
class StagedFile {
public:
    explicit StagedFile(const QString& path)
        : path_(path)
        , temporaryPath_(path + QStringLiteral(".new-") +
                         QString::number(QRandomGenerator::global()->generate(), 16))
    {
        QFile file(temporaryPath_);
        if (!QDir().mkpath(QFileInfo(path).absolutePath()) ||
            !file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw InputOutputError(QStringLiteral("Не удалось создать %1 (%2).")
                                       .arg(temporaryPath_, file.errorString()));
    }
    ~StagedFile()
    {
        if (!moved_)
            QFile::remove(temporaryPath_);
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const QString& temporaryPath() const { return temporaryPath_; }

    void moveIntoPlace(bool replace)
    {
        if (replace)
            replaceInPlace();
        else if (!QFile::rename(temporaryPath_, path_))
            throw InputOutputError(
                QStringLiteral("Не удалось создать %1: файл уже есть.").arg(path_));
        moved_ = true;
    }

private:
    void replaceInPlace()
    {
        std::error_code error;
        std::filesystem::rename(temporaryPath_.toStdU16String(), path_.toStdU16String(), error);
        if (error)
            throw InputOutputError(QStringLiteral("Не удалось заменить %1 (%2).")
                                       .arg(path_, QString::fromLocal8Bit(error.message())));
    }

    QString path_;
    QString temporaryPath_;
    bool moved_ = false;
};

void refuseToOverwrite(const QString& path, bool force)
{
    if (!force && QFileInfo::exists(path))
        throw Error(QStringLiteral("%1 уже есть; заменить его: --force").arg(path));
}

// A file that is thrown away unless complete needs neither a rollback journal nor waits for
// the disk: the staged file is removed after a failure, and the rename makes a finished one.
void writeWithoutJournal(AdminDatabase& db)
{
    db.run(QStringLiteral("PRAGMA journal_mode = OFF"));
    db.run(QStringLiteral("PRAGMA synchronous = OFF"));
}

// Returns what the database holds beyond the demo's summary.
QString buildDemoDatabase(const QString& path, const QString& bootstrapLogin,
                          const QString& bootstrapPassword, std::optional<double> scale)
{
    AdminDatabase db(path, AdminDatabase::Opening::NewFile);
    if (scale)
        writeWithoutJournal(db);
    Transaction transaction(db);
    db.runScript(QStringLiteral(":/db/schema.sql"));
    db.runScript(QStringLiteral(":/db/logins.sql"));
    db.runScript(QStringLiteral(":/db/reporting.sql"));
    addBootstrapLogin(db, bootstrapLogin, bootstrapPassword);
    const QDate today = QDate::currentDate();
    fillDemoDatabase(db, today);
    const QString university =
        scale ? fillUniversity(db, UniversitySize::atScale(*scale), today) : QString();
    transaction.commit();
    return university;
}

// The scale of the university whose rows join the demo's, when one is asked for.
std::optional<double> scaleValue(const QCommandLineParser& parser)
{
    if (!parser.isSet(kScale))
        return std::nullopt;
    bool ok = false;
    const double scale = optionalValue(parser, kScale).toDouble(&ok);
    if (!ok || !std::isfinite(scale) || scale <= 0 || scale > kLargestScale)
        throw UsageError(
            QStringLiteral("--scale принимает число больше 0 и не больше %1").arg(kLargestScale));
    return scale;
}

// The bootstrap password given, or else one made now, which is then printed once: the
// administrator writes it into the settings file (zem-admin settings write ... --password).
QString bootstrapPasswordOf(const QCommandLineParser& parser, QString& told)
{
    if (parser.isSet(kBootstrapPassword))
        return nonEmptyValue(parser, kBootstrapPassword);
    const QString made = newBootstrapPassword();
    told = QStringLiteral("Пароль bootstrap-логина создан случайно и больше нигде не "
                          "показывается: %1\nЗапишите его в файл настроек рабочих мест "
                          "(zem-admin settings write ... --password %1).\n")
               .arg(made);
    return made;
}

int makeDemoDatabase(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(kBootstrapLogin, QString(), QStringLiteral("L")));
    parser.addOption(QCommandLineOption(kBootstrapPassword, QString(), QStringLiteral("P")));
    parser.addOption(QCommandLineOption(kScale, QString(), QStringLiteral("X")));
    parser.addOption(QCommandLineOption(kForce));
    parseArguments(parser, arguments);
    const QString path = exactPositionals(parser, {QStringLiteral("FILE")}).front();
    const QString bootstrapLogin = nonEmptyValue(parser, kBootstrapLogin);
    QString madePassword;
    const QString bootstrapPassword = bootstrapPasswordOf(parser, madePassword);
    const std::optional<double> scale = scaleValue(parser);
    const bool force = parser.isSet(kForce);

    refuseToOverwrite(path, force);
    StagedFile file(path);
    const QString university =
        buildDemoDatabase(file.temporaryPath(), bootstrapLogin, bootstrapPassword, scale);
    file.moveIntoPlace(force);

    QTextStream(stdout) << "Демонстрационная база данных " << path << ", bootstrap-логин "
                        << bootstrapLogin << ".\n"
                        << madePassword << demoSummary() << university;
    return 0;
}

// A password nobody types: the desk receives it from GET_USER.
QString randomRolePassword(const QString&)
{
    QString password;
    for (int i = 0; i < 4; ++i)
        password += QString::number(QRandomGenerator::system()->generate64(), 36);
    return password;
}

int makePostgresDemoDatabase(const QStringList& arguments)
{
    QCommandLineParser parser;
    addPostgresOptions(parser);
    parser.addOption(QCommandLineOption(kBootstrapLogin, QString(), QStringLiteral("L")));
    parser.addOption(QCommandLineOption(kBootstrapPassword, QString(), QStringLiteral("P")));
    parser.addOption(QCommandLineOption(kScale, QString(), QStringLiteral("X")));
    parseArguments(parser, arguments);
    exactPositionals(parser, {});
    const PostgresTarget target = postgresTarget(parser);
    QString madePassword;
    const QString bootstrapLogin = nonEmptyValue(parser, kBootstrapLogin);
    const PostgresLoad load{bootstrapLogin, bootstrapPasswordOf(parser, madePassword),
                            randomRolePassword};
    const std::optional<double> scale = scaleValue(parser);

    // The demo is built as the embedded engine's file, then copied into the server.
    QTemporaryDir folder;
    if (!folder.isValid())
        throw InputOutputError(
            QStringLiteral("Не удалось создать временную папку (%1).").arg(folder.errorString()));
    const QString file = folder.filePath(QStringLiteral("demo.db"));
    const QString university =
        buildDemoDatabase(file, load.bootstrapLogin, load.bootstrapPassword, scale);
    loadIntoPostgres(target, file, load);

    QTextStream(stdout) << "Демонстрационная база данных " << target.database << " на "
                        << target.dataSource() << ", bootstrap-логин " << load.bootstrapLogin
                        << ".\n"
                        << madePassword << demoSummary() << university;
    return 0;
}

} // namespace

QList<Command> demoCommands()
{
    return {
        {{QStringLiteral("demo-db")},
         QStringLiteral("FILE --bootstrap-login L [--bootstrap-password P] [--scale X] [--force]"),
         makeDemoDatabase},
        {{QStringLiteral("postgresql"), QStringLiteral("demo-db")},
         QStringLiteral("--server pg:HOST[:PORT] --database DB --user DBA --bootstrap-login L "
                        "[--bootstrap-password P] [--scale X]   (пароль DBA — в PGPASSWORD)"),
         makePostgresDemoDatabase},
    };
}
