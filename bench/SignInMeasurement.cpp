#include "SignInMeasurement.h"

#include "BenchSite.h"
#include "FloorStatements.h"
#include "Machine.h"
#include "data/DM.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/sqlite/SqliteSecurity.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "platform/ModalResult.h"
#include "signin/PasswordDigest.h"
#include "signin/Unit10.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <sqlite3.h>
#include <vector>

namespace {

const QString kRunOption = QStringLiteral("--signin-run");
const QString kProgram = QStringLiteral("program");
const QString kFloor = QStringLiteral("floor");
// A demo clerk who signs in at once, on the demo and on every scale's database.
const QString kClerk = QStringLiteral("clerk");
const QString kClerkPassword = QStringLiteral("clerk1");
constexpr double kTargetMs = 250;
constexpr double kPeakTargetMb = 110;
constexpr int kLabelWidth = 22;
constexpr int kNumberWidth = 9;

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// ---- the program: Enter in the sign-in window until the main window is painted ----

QJsonObject signInWithWindows(const QString& programFolder)
{
    MessageBoxScript::begin();
    TDM_PR dm;
    QElapsedTimer clock;
    qint64 beforeKb = -1;
    int result = mrCancel;
    QString refusal;
    MainWindowSteps steps;
    steps.signIn = [&](TForm1& form) {
        TForm8 window(programFolder);
        // Pressed once the window's modal loop runs, as the clerk presses it.
        QTimer::singleShot(0, &window, [&] {
            window.findChild<QLineEdit*>(QStringLiteral("Login_Edit"))->setText(kClerk);
            auto* password = window.findChild<QLineEdit*>(QStringLiteral("Password_Edit"));
            password->setText(kClerkPassword);
            beforeKb = residentKb();
            clock.start();
            QTest::keyClick(password, Qt::Key_Return);
            if (window.isVisible()) {
                refusal = window.findChild<MessageLabel*>(QStringLiteral("RzLabel1"))->message();
                window.reject();
            }
        });
        result = window.ShowModal();
        form.SessionLogin = window.SessionLogin();
        form.SessionUserId = window.SessionUserId();
        return result;
    };
    steps.startHistory = [&](TForm1& form) {
        StartHistory(
            dm, [&form] { return form.SessionLogin; }, form.ComputerName);
    };
    steps.stopHistory = [] { StopHistory(); };
    TForm1 mainWindow(steps);
    if (result != mrOk)
        throw Error(QStringLiteral("The clerk was not signed in: %1").arg(refusal));
    mainWindow.show();
    if (!QTest::qWaitForWindowExposed(&mainWindow))
        throw Error(QStringLiteral("The main window was not shown."));
    QCoreApplication::processEvents();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const QStringList problems = MessageBoxScript::end();
    if (!problems.isEmpty())
        throw Error(problems.join(QStringLiteral("; ")));
    return {{"ms", ms},
            {"peakKb", double(peakResidentKb())},
            {"beforeKb", double(beforeKb)},
            {"statements", double(dm.ADOCon.statementCount())}};
}

// ---- the floor: the same work straight through SQLite and libsodium ----

class FloorDatabase {
public:
    explicit FloorDatabase(const QString& path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK)
            fail();
        sqlite3_busy_timeout(db_, 5000);
    }
    ~FloorDatabase() { sqlite3_close(db_); }
    FloorDatabase(const FloorDatabase&) = delete;
    FloorDatabase& operator=(const FloorDatabase&) = delete;

    // The rows of a statement, each value as text; at most `limit` rows (-1: all).
    std::vector<QStringList> rows(const char* sql, const QStringList& parameters = {},
                                  int limit = -1)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
            fail();
        std::vector<QByteArray> bound;
        for (int i = 0; i < parameters.size(); ++i) {
            bound.push_back(parameters[i].toUtf8());
            sqlite3_bind_text(stmt, i + 1, bound.back().constData(), int(bound.back().size()),
                              SQLITE_TRANSIENT);
        }
        std::vector<QStringList> all;
        int rc = SQLITE_ROW;
        while ((limit < 0 || int(all.size()) < limit) && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            QStringList row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                row << QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
            all.push_back(row);
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            sqlite3_finalize(stmt);
            fail();
        }
        sqlite3_finalize(stmt);
        return all;
    }
    void run(const char* sql, const QStringList& parameters = {}) { rows(sql, parameters); }

private:
    [[noreturn]] void fail() { throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_))); }
    sqlite3* db_ = nullptr;
};

void checkLogin(FloorDatabase& db, const QString& login, const QString& password)
{
    const auto account =
        db.rows("SELECT password_hash, role FROM zem_login WHERE login = ?", {login});
    if (account.empty() || !matchesLoginHash(account.front().value(0), password))
        throw Error(QStringLiteral("The floor's login %1 was refused.").arg(login));
}

QJsonObject signInFloor(const QString& databasePath)
{
    QElapsedTimer clock;
    clock.start();
    QString databaseLogin;
    QString databasePassword;
    {
        FloorDatabase db(databasePath);
        checkLogin(db, QString::fromLatin1(kBootstrapLogin),
                   QString::fromLatin1(kBootstrapPassword));
        // GET_USER: the release and the unknown login's hash, the count and the record under
        // the write lock, the clerk's row, the one slow check, the outcome.
        const QString release =
            db.rows(floorsql::kRelease, {QStringLiteral("unknown_login_hash")}).front().value(0);
        const QString now =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const QString windowStart = QDateTime::currentDateTime().addSecs(-15 * 60).toString(
            QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        db.run("BEGIN IMMEDIATE");
        db.rows(floorsql::kCountWrongAttempts, {kClerk, QStringLiteral("checking"), windowStart});
        const QString attempt =
            db.rows(floorsql::kRecordAttempt,
                    {kClerk, now, QStringLiteral("checking"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("bench"), release})
                .front()
                .value(0);
        db.run("COMMIT");
        const auto clerk = db.rows(floorsql::kClerk, {kClerk});
        if (clerk.empty() ||
            !matchesLoginHash(clerk.front().value(1), PasswordDigest(kClerkPassword)))
            throw Error(QStringLiteral("The floor's clerk was refused."));
        db.run(floorsql::kRecordOutcome, {QStringLiteral("accepted"), attempt});
        databaseLogin = clerk.front().value(4);
        databasePassword = clerk.front().value(5);
    }
    FloorDatabase db(databasePath);
    checkLogin(db, databaseLogin, databasePassword);
    db.rows("SELECT 1 FROM ZEM_USERS WHERE db_login = ? COLLATE NOCASE AND refusal <> '' "
            "COLLATE BINARY",
            {databaseLogin});
    db.rows(floorsql::kIssuedSheets, {}, Dataset::kFirstRecords + 1);
    std::vector<QStringList> teachers = db.rows(floorsql::kTeachers);
    std::stable_sort(teachers.begin(), teachers.end(),
                     [](const QStringList& a, const QStringList& b) {
                         return a.value(1).localeAwareCompare(b.value(1)) < 0;
                     });
    return {{"ms", double(clock.nsecsElapsed()) / 1e6}, {"peakKb", double(peakResidentKb())}};
}

// ---- the report ----

struct Runs {
    std::vector<double> ms;
    qint64 peakKb = -1;
    qint64 beforeKb = -1;
    qint64 statements = -1;

    double median() const
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

QJsonObject runInOwnProcess(const QString& database, const QString& work, const QString& mode)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QCoreApplication::applicationFilePath(), {kRunOption, database, work, mode});
    if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        throw Error(QStringLiteral("The sign-in run (%1) on %2 failed.").arg(mode, database));
    const QJsonDocument figures = QJsonDocument::fromJson(run.readAllStandardOutput());
    if (!figures.isObject())
        throw Error(QStringLiteral("The sign-in run (%1) gave no figures.").arg(mode));
    return figures.object();
}

Runs measureRuns(const QString& database, const QString& work, const QString& mode, int rounds)
{
    Runs runs;
    for (int round = 0; round < rounds; ++round) {
        const QJsonObject figures = runInOwnProcess(database, work, mode);
        runs.ms.push_back(figures.value("ms").toDouble());
        runs.peakKb = std::max(runs.peakKb, qint64(figures.value("peakKb").toDouble()));
        runs.beforeKb = std::max(runs.beforeKb, qint64(figures.value("beforeKb").toDouble(-1)));
        runs.statements = qint64(figures.value("statements").toDouble(-1));
    }
    return runs;
}

QString demoDatabase(const QString& cacheFolder)
{
    const QString path = QDir(cacheFolder).absoluteFilePath(QStringLiteral("zem-demo.db"));
    if (QFile::exists(path))
        return path;
    QDir().mkpath(cacheFolder);
    QProcess admin;
    admin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    admin.start(QStringLiteral(ZEM_ADMIN_PATH),
                {QStringLiteral("demo-db"), path, QStringLiteral("--bootstrap-login"),
                 QString::fromLatin1(kBootstrapLogin), QStringLiteral("--bootstrap-password"),
                 QString::fromLatin1(kBootstrapPassword)});
    if (!admin.waitForFinished(-1) || admin.exitStatus() != QProcess::NormalExit ||
        admin.exitCode() != 0)
        throw Error(QStringLiteral("zem-admin could not build %1").arg(path));
    return path;
}

QString number(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals).rightJustified(kNumberWidth);
}

QString megabytes(qint64 kb)
{
    return kb < 0 ? QString(u'-').rightJustified(kNumberWidth) : number(double(kb) / 1024);
}

} // namespace

bool isSignInRun(const QStringList& arguments)
{
    return arguments.value(1) == kRunOption;
}

int runSignInReportingErrors(const QStringList& arguments)
{
    try {
        const QString database = arguments.value(2);
        const QString work = arguments.value(3);
        const QString mode = arguments.value(4);
        const ProgramFolder folder = layOutProgramFolder(database, work);
        const QJsonObject figures =
            mode == kFloor ? signInFloor(folder.databasePath) : signInWithWindows(folder.path);
        QTextStream(stdout) << QJsonDocument(figures).toJson(QJsonDocument::Compact) << '\n';
        return 0;
    } catch (const Error& error) {
        QTextStream(stderr) << "zem-bench: " << error.message() << '\n';
        return 1;
    }
}

void printSignInReport(QTextStream& out, const QString& cacheFolder, const QList<double>& scales,
                       int rounds)
{
    QList<std::pair<QString, QString>> databases{
        {QStringLiteral("demo"), demoDatabase(cacheFolder)}};
    for (const double scale : scales)
        databases.append(
            {QStringLiteral("X = %1").arg(scale), cachedDatabase(cacheFolder, scale, false)});
    out << "\nSign-in on the embedded engine, Enter -> main window shown and painted, each run a "
           "fresh process (cold, as the\nprogram signs in once a run); the floor: the same "
           "statements, writes and password checks through SQLite\nand libsodium, no windows. "
           "Times in ms; memory in MiB, the process's peak up to the main window.\n\n"
        << QStringLiteral("database").leftJustified(kLabelWidth)
        << "  program    worst    floor    worst    ratio  at Enter     peak  statements\n";
    QList<std::pair<QString, Runs>> programs;
    for (const auto& [label, path] : databases) {
        QTextStream(stderr) << "zem-bench: sign-in on " << label << Qt::endl;
        const QString work = QDir(cacheFolder).absoluteFilePath(QStringLiteral("run-signin"));
        const Runs program = measureRuns(path, work, kProgram, rounds);
        const Runs floor = measureRuns(path, work, kFloor, rounds);
        out << label.leftJustified(kLabelWidth) << number(program.median())
            << number(program.worst()) << number(floor.median()) << number(floor.worst())
            << number(floor.median() > 0 ? program.median() / floor.median() : 0, 2)
            << megabytes(program.beforeKb) << megabytes(program.peakKb)
            << QString::number(program.statements).rightJustified(kNumberWidth + 3) << '\n';
        programs.append({label, program});
    }
    const Runs& demo = programs.front().second;
    out << "\nTargets of the sign-in:\n"
        << "  Enter -> main window on the demo, worst, <= " << kTargetMs << " ms"
        << number(demo.worst()) << " ms  " << (demo.worst() <= kTargetMs ? "met" : "missed")
        << '\n';
    qint64 peak = -1;
    for (const auto& [label, runs] : programs)
        peak = std::max(peak, runs.peakKb);
    out << "  peak memory up to the main window, highest, <= " << kPeakTargetMb << " MiB"
        << megabytes(peak) << " MiB  "
        << (peak >= 0 && double(peak) / 1024 <= kPeakTargetMb ? "met" : "missed") << '\n';
}
