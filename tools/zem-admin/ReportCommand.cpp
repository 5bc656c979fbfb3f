#include "ReportCommand.h"

#include "AdminDatabase.h"
#include "CommandLine.h"
#include "PostgresOptions.h"
#include "ProgressLine.h"
#include "ReportCsv.h"
#include "ReportData.h"
#include "ReportDocument.h"
#include "ReportPdf.h"
#include "ReportReader.h"
#include "data/sqlite/SqliteEngine.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>
#include <functional>

namespace {

const QString kFrom = QStringLiteral("from");
const QString kTo = QStringLiteral("to");
const QString kFaculty = QStringLiteral("faculty");
const QString kFormat = QStringLiteral("format");
const QString kOutput = QStringLiteral("output");
const QString kLogin = QStringLiteral("login");
const QString kServer = QStringLiteral("server");
const QString kDatabase = QStringLiteral("database");
const QString kUser = QStringLiteral("user");

const QStringList kKinds = {QStringLiteral("outstanding"), QStringLiteral("returns"),
                            QStringLiteral("changes")};

const QString kCommonUsage = QStringLiteral(
    "--from YYYY-MM-DD --to YYYY-MM-DD [--faculty LOGIN]... --format pdf|csv --output FILE");

const QString kNothingText = QStringLiteral(
    "За период %1 отчёту «%2» нечего показать%3: файл %4 не создан. Проверьте даты периода%5.");

struct ReportRequest {
    QString kind;
    ReportPeriod period;
    QString format;
    QString output;
};

QDate dateOption(const QCommandLineParser& parser, const QString& option)
{
    const QString text = nonEmptyValue(parser, option);
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (!date.isValid() || text.size() != 10)
        throw UsageError(
            QStringLiteral("--%1 принимает дату в виде ГГГГ-ММ-ДД, например 2026-12-01: %2")
                .arg(option, text));
    return date;
}

void addReportOptions(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(kFrom, QString(), QStringLiteral("DATE")));
    parser.addOption(QCommandLineOption(kTo, QString(), QStringLiteral("DATE")));
    parser.addOption(QCommandLineOption(kFaculty, QString(), QStringLiteral("LOGIN")));
    parser.addOption(QCommandLineOption(kFormat, QString(), QStringLiteral("pdf|csv")));
    parser.addOption(QCommandLineOption(kOutput, QString(), QStringLiteral("FILE")));
}

// Everything the arguments say about the report, checked before any database is opened.
ReportRequest reportRequest(const QCommandLineParser& parser, const QString& kind)
{
    if (!kKinds.contains(kind))
        throw UsageError(QStringLiteral("нет отчёта «%1»: бывают %2")
                             .arg(kind, kKinds.join(QLatin1String(", "))));
    ReportRequest request;
    request.kind = kind;
    request.period.from = dateOption(parser, kFrom);
    request.period.to = dateOption(parser, kTo);
    if (request.period.from > request.period.to)
        throw UsageError(QStringLiteral("период перевёрнут: --from %1 позже --to %2; укажите "
                                        "сначала первый день периода, затем последний")
                             .arg(request.period.from.toString(Qt::ISODate),
                                  request.period.to.toString(Qt::ISODate)));
    for (const QString& value : parser.values(kFaculty))
        for (const QString& login : value.split(u',', Qt::SkipEmptyParts))
            if (!login.trimmed().isEmpty())
                request.period.faculties << login.trimmed();
    request.format = nonEmptyValue(parser, kFormat).toLower();
    if (request.format != u"pdf" && request.format != u"csv")
        throw UsageError(QStringLiteral("--format принимает pdf или csv: %1")
                             .arg(optionalValue(parser, kFormat)));
    request.output = nonEmptyValue(parser, kOutput);
    const QFileInfo output(request.output);
    if (output.isDir())
        throw Error(
            QStringLiteral("%1 — папка: укажите в --output имя файла отчёта.").arg(request.output));
    if (!output.absoluteDir().exists())
        throw Error(QStringLiteral("Папки для отчёта нет: %1. Создайте её или укажите в --output "
                                   "файл в существующей папке.")
                        .arg(QDir::toNativeSeparators(output.absolutePath())));
    return request;
}

ReportDocument readDocument(ReportReader& reader, const ReportRequest& request,
                            ProgressLine& progress)
{
    progress.startStage(QStringLiteral("запросы к базе данных"), 1);
    reader.beginReading();
    ReportDocument document;
    if (request.kind == u"outstanding")
        document = outstandingDocument(readOutstanding(reader, request.period), request.period);
    else if (request.kind == u"returns")
        document = returnsDocument(readReturns(reader, request.period), request.period);
    else
        document = changesDocument(readChanges(reader, request.period), request.period);
    reader.endReading();
    return document;
}

// The whole file or, after any failure, none: it is written beside its place and moved there
// when complete.
void writeReport(const ReportDocument& document, const ReportRequest& request,
                 ProgressLine& progress)
{
    QSaveFile file(request.output);
    if (!file.open(QIODevice::WriteOnly))
        throw InputOutputError(QStringLiteral("Не удалось создать файл отчёта %1 (%2). Проверьте "
                                              "права на запись в его папку.")
                                   .arg(request.output, file.errorString()));
    if (request.format == u"csv")
        file.write(reportCsv(document));
    else
        writeReportPdf(
            document, file, QDateTime::currentDateTime(),
            {[&](const QString& stage, qint64 steps) { progress.startStage(stage, steps); },
             [&] { progress.advance(); }, [&] { progress.advanceLongStep(); }});
    if (!file.commit())
        throw InputOutputError(QStringLiteral("Не удалось записать файл отчёта %1 (%2). "
                                              "Проверьте место на диске и права на запись.")
                                   .arg(request.output, file.errorString()));
}

using OpenReader = std::function<std::unique_ptr<ReportReader>(const QCommandLineParser&,
                                                               const QStringList& positional)>;

int report(const QStringList& arguments, const QStringList& names,
           const std::function<void(QCommandLineParser&)>& addOptions, const OpenReader& open)
{
    QCommandLineParser parser;
    addReportOptions(parser);
    addOptions(parser);
    parseArguments(parser, arguments);
    const QStringList positional =
        exactPositionals(parser, QStringList{QStringLiteral("KIND")} + names);
    const ReportRequest request = reportRequest(parser, positional.first());

    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<ReportReader> reader;
    ReportDocument document;
    {
        ProgressLine progress(QStringLiteral("report %1").arg(request.kind));
        progress.startStage(QStringLiteral("подключение"), 1);
        reader = open(parser, positional.mid(1));
        document = readDocument(*reader, request, progress);
        if (!document.isEmpty) {
            progress.startStage(QStringLiteral("запись %1").arg(request.format), 1);
            writeReport(document, request, progress);
        }
    }
    if (document.isEmpty) {
        QTextStream(stderr) << "zem-admin: "
                            << kNothingText.arg(document.period, document.title,
                                                request.period.faculties.isEmpty()
                                                    ? QString()
                                                    : QStringLiteral(" у сотрудников %1")
                                                          .arg(request.period.faculties.join(
                                                              QLatin1String(", "))),
                                                request.output,
                                                request.period.faculties.isEmpty()
                                                    ? QString()
                                                    : QStringLiteral(" и логины в --faculty"))
                            << '\n';
        return kNothingToReportExitCode;
    }
    QTextStream(stdout) << "Отчёт «" << document.title << "» за период " << document.period << ": "
                        << request.output << " (" << clock.elapsed() << " мс).\n";
    return 0;
}

QString quotedValue(const QString& value)
{
    return u'"' + QString(value).replace(u'"', QLatin1String("\"\"")) + u'"';
}

// An embedded file: opened as its owner, or under a login of the file's own, whose password
// is read from ZEM_PASSWORD.
std::unique_ptr<ReportReader> openEmbedded(const QCommandLineParser& parser,
                                           const QStringList& positional)
{
    const QString path = positional.first();
    if (!parser.isSet(kLogin))
        return embeddedOwnerReader(path);
    const QString login = nonEmptyValue(parser, kLogin);
    if (!qEnvironmentVariableIsSet("ZEM_PASSWORD"))
        throw Error(QStringLiteral("Не задан ZEM_PASSWORD: задайте в нём пароль входа %1 и "
                                   "повторите команду, например: ZEM_PASSWORD=... zem-admin "
                                   "report ...")
                        .arg(login));
    AdminDatabase::requireFile(path);
    return connectionReader(
        QStringLiteral("Data Source=%1;Initial Catalog=%2;User ID=%3;Password=%4")
            .arg(QLatin1String(SqliteEngine::kDataSource),
                 quotedValue(QFileInfo(path).absoluteFilePath()), quotedValue(login),
                 quotedValue(qEnvironmentVariable("ZEM_PASSWORD"))),
        ReportDialect::Embedded);
}

std::unique_ptr<ReportReader> openPostgres(const QCommandLineParser& parser, const QStringList&)
{
    return connectionReader(postgresTarget(parser).connectionString(), ReportDialect::Postgres);
}

void addSqlServerOptions(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(kServer, QString(), QStringLiteral("HOST[,PORT]")));
    parser.addOption(QCommandLineOption(kDatabase, QString(), QStringLiteral("DB")));
    parser.addOption(QCommandLineOption(kUser, QString(), QStringLiteral("LOGIN")));
}

// A SQL Server database, under a login of the server's: its owner's or one with the reporting
// role. The password is read from SQLCMDPASSWORD, as sqlcmd reads it.
std::unique_ptr<ReportReader> openSqlServer(const QCommandLineParser& parser, const QStringList&)
{
    const QString server = nonEmptyValue(parser, kServer);
    if (server.startsWith(QLatin1String("pg:")) ||
        server.compare(QLatin1String(SqliteEngine::kDataSource), Qt::CaseInsensitive) == 0)
        throw UsageError(QStringLiteral("--server принимает имя SQL Server, HOST или HOST,PORT: "
                                        "%1")
                             .arg(server));
    const QString database = nonEmptyValue(parser, kDatabase);
    const QString user = nonEmptyValue(parser, kUser);
    if (!qEnvironmentVariableIsSet("SQLCMDPASSWORD"))
        throw Error(QStringLiteral("Не задан SQLCMDPASSWORD: задайте в нём пароль %1 и повторите "
                                   "команду, например: SQLCMDPASSWORD=... zem-admin sqlserver "
                                   "report ...")
                        .arg(user));
    return connectionReader(
        QStringLiteral("Provider=SQLOLEDB.1;Password=%1;User ID=%2;Initial Catalog=%3;"
                       "Data Source=%4")
            .arg(quotedValue(qEnvironmentVariable("SQLCMDPASSWORD")), quotedValue(user),
                 quotedValue(database), quotedValue(server)),
        ReportDialect::SqlServer);
}

// A reporting login of an embedded file: a row of zem_login with the role zem_reporting, whose
// grants the file is given here if it was made before them.
constexpr int kMinimumLoginPasswordLength = 8;

int addReportLogin(const QStringList& arguments)
{
    QCommandLineParser parser;
    parseArguments(parser, arguments);
    const QStringList positional = exactPositionals(
        parser, {QStringLiteral("DB"), QStringLiteral("LOGIN"), QStringLiteral("PASSWORD")});
    const QString& login = positional[1];
    const QString& password = positional[2];
    if (login.isEmpty())
        throw UsageError(QStringLiteral("LOGIN пуст"));
    if (password.size() < kMinimumLoginPasswordLength)
        throw UsageError(QStringLiteral("в PASSWORD нужно не меньше %1 символов")
                             .arg(kMinimumLoginPasswordLength));
    AdminDatabase db(positional[0], AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    if (!db.scalar(QStringLiteral("SELECT 1 FROM zem_login WHERE login = ?"), {login}).isNull())
        throw Error(QStringLiteral("Вход %1 уже есть в базе данных: выберите для отчётов другой "
                                   "логин.")
                        .arg(login));
    db.runScript(QStringLiteral(":/db/reporting.sql"));
    db.run(QStringLiteral("INSERT INTO zem_login (login, password_hash, role) VALUES (?, ?, "
                          "'zem_reporting')"),
           {login, slowHash(password)});
    transaction.commit();
    QTextStream(stdout) << "Вход " << login << " читает отчёты (роль zem_reporting): zem-admin "
                        << "report KIND " << positional[0] << " --login " << login << " ...\n";
    return 0;
}

QtMessageHandler previousHandler = nullptr;

void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: ")))
        return;
    previousHandler(type, context, message);
}

} // namespace

void prepareReportDrawing()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    previousHandler = qInstallMessageHandler(quietHandler);
}

bool drawsReport(const QStringList& arguments)
{
    return arguments.value(0) == u"report" ||
           (arguments.value(1) == u"report" &&
            (arguments.value(0) == u"postgresql" || arguments.value(0) == u"sqlserver"));
}

QList<Command> reportCommands()
{
    const QString kinds = QStringLiteral("outstanding|returns|changes");
    return {
        // Before "report", which would take "login" for a kind of report.
        {{QStringLiteral("report"), QStringLiteral("login")},
         QStringLiteral("DB LOGIN PASSWORD   (вход с ролью zem_reporting, только для чтения)"),
         addReportLogin},
        {{QStringLiteral("report")},
         kinds + QStringLiteral(" DB ") + kCommonUsage +
             QStringLiteral(" [--login LOGIN]   (пароль LOGIN — в ZEM_PASSWORD)"),
         [](const QStringList& arguments) {
             return report(
                 arguments, {QStringLiteral("DB")},
                 [](QCommandLineParser& parser) {
                     parser.addOption(
                         QCommandLineOption(kLogin, QString(), QStringLiteral("LOGIN")));
                 },
                 openEmbedded);
         }},
        {{QStringLiteral("postgresql"), QStringLiteral("report")},
         kinds + QStringLiteral(" --server pg:HOST[:PORT] --database DB --user DBA ") +
             kCommonUsage + QStringLiteral("   (пароль DBA — в PGPASSWORD)"),
         [](const QStringList& arguments) {
             return report(arguments, {}, addPostgresOptions, openPostgres);
         }},
        {{QStringLiteral("sqlserver"), QStringLiteral("report")},
         kinds + QStringLiteral(" --server HOST[,PORT] --database DB --user LOGIN ") +
             kCommonUsage + QStringLiteral("   (пароль LOGIN — в SQLCMDPASSWORD)"),
         [](const QStringList& arguments) {
             return report(arguments, {}, addSqlServerOptions, openSqlServer);
         }},
    };
}
