/*
 * Times a cold sign-in by starting this same executable again for every run. The parent, in
 * printSignInReport, launches children with a run option, a database, a work folder and a mode; a
 * child recognises itself through isSignInRun, performs one sign-in and prints one JSON object on
 * stdout. The parent parses it, gathers the rounds into Runs and writes the table and the targets.
 * Caches and memory peaks thus do not carry over within a process from one run to the next. Errors
 * travel as text on stderr and a nonzero exit code.
 */
#include "SignInMeasurement.h"

#include "BenchSite.h"
#include "FloorSession.h"
#include "Machine.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "platform/ModalResult.h"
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
#include <vector>

namespace {

// Parent and child both rely on these words: the option has to be the first argument, and the mode
// the fourth.
const QString kRunOption = QStringLiteral("--signin-run");
const QString kProgram = QStringLiteral("program");
const QString kFloor = QStringLiteral("floor");
// A demo clerk who signs in at once, on the demo and on every scale's database.
const QString kClerk = QStringLiteral("clerk");
const QString kClerkPassword = QStringLiteral("clerk1");
// Held against the slowest run on the demo database alone, while the memory limit below applies to
// the highest peak over all the databases.
constexpr double kTargetMs = 250;
constexpr double kPeakTargetMb = 110;
constexpr int kLabelWidth = 22;
constexpr int kNumberWidth = 9;

// Memory resident at this moment, not the peak, read from Linux's proc file system. Returns -1
// when the file cannot be opened or has no such line.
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
    // Declared before the main window and therefore destroyed after it; the history callback
    // refers to it.
    TDM_PR dm;
    QElapsedTimer clock;
    qint64 beforeKb = -1;
    // Starts as a refusal, so a sign-in step that is never run counts as not signed in.
    int result = mrCancel;
    QString refusal;
    MainWindowSteps steps;
    // Called while the main window is being constructed, which is why the result can be checked
    // right after the constructor. It passes login and user id on to the form before returning.
    steps.signIn = [&](TForm1& form) {
        TForm8 window(programFolder);
        // Pressed once the window's modal loop runs, as the clerk presses it.
        QTimer::singleShot(0, &window, [&] {
            window.findChild<QLineEdit*>(QStringLiteral("Login_Edit"))->setText(kClerk);
            auto* password = window.findChild<QLineEdit*>(QStringLiteral("Password_Edit"));
            password->setText(kClerkPassword);
            // Read before the clock starts, so that reading the proc file is not part of the
            // measured time.
            beforeKb = residentKb();
            clock.start();
            QTest::keyClick(password, Qt::Key_Return);
            // The key click delivers its events before it returns, so a window still visible here
            // has refused the sign-in. The message is saved first, then the window is rejected;
            // without that the modal loop would go on and the run would hang.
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
        // The login is handed over as a function that looks it up in the form when called, so the
        // form has to outlive the history's use of it.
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
    // Handles the events still queued after the window is exposed, painting among them, so that
    // their cost falls inside the measured time.
    QCoreApplication::processEvents();
    // Nanoseconds to milliseconds with the fraction kept: 180500000 becomes 180.5.
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const QStringList problems = MessageBoxScript::end();
    if (!problems.isEmpty())
        throw Error(problems.join(QStringLiteral("; ")));
    // JSON numbers are doubles, hence the casts. The keys have to match those that measureRuns
    // looks up.
    return {{"ms", ms},
            {"peakKb", double(peakResidentKb())},
            {"beforeKb", double(beforeKb)},
            {"statements", double(dm.ADOCon.statementCount())}};
}

// ---- the floor: the desk floor's sign-in, as the demo clerk ----

// FloorSession's sign-in, which opens both connections as the engine opens them (the session's
// functions and triggers, the login's check and grants, the authorizer) and sends the
// statements FloorStatements.h lists for the sign-in; its workstation's name and address read
// as the sign-in window reads them.
QJsonObject signInFloor(const QString& databasePath)
{
    QElapsedTimer clock;
    // Started before the session is built, so that opening the connections counts as part of the
    // sign-in.
    clock.start();
    FloorSession floor(databasePath, kClerk.toUtf8(), kClerkPassword);
    floor.signIn();
    // No memory before Enter and no statement count here; the parent reads -1 for both.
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
        // For an even number of runs this is the upper of the two middle values: 10, 20, 30 and 40
        // give 30.
        return sorted[sorted.size() / 2];
    }
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

QJsonObject runInOwnProcess(const QString& database, const QString& work, const QString& mode)
{
    QProcess run;
    // The child's stderr passes through to the user, while its stdout is kept for the figures.
    // Anything else printed on stdout would spoil the JSON and fail the run.
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QCoreApplication::applicationFilePath(), {kRunOption, database, work, mode});
    // Waits without a time limit. A child that could not start, crashed or returned a nonzero code
    // stops the whole report with an error.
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
        // Memory keeps the highest value of all rounds, while the statement count below is simply
        // that of the last round.
        runs.peakKb = std::max(runs.peakKb, qint64(figures.value("peakKb").toDouble()));
        runs.beforeKb = std::max(runs.beforeKb, qint64(figures.value("beforeKb").toDouble(-1)));
        runs.statements = qint64(figures.value("statements").toDouble(-1));
    }
    return runs;
}

// An existing file is used as it stands, so a changed demo needs the file deleted first. Otherwise
// the admin program builds it, after the cache folder has been created.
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
    // value() yields an empty string when there is no such argument, so a plain start of the bench
    // is not taken for a run.
    return arguments.value(1) == kRunOption;
}

// The child's side of runInOwnProcess, with the arguments read in the order they are passed there.
// The folder is laid out before either clock starts, so copying is not timed.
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
    // The demo has to stay first, because the time target below is taken from the front of the
    // results.
    QList<std::pair<QString, QString>> databases{
        {QStringLiteral("demo"), demoDatabase(cacheFolder)}};
    for (const double scale : scales)
        databases.append(
            {QStringLiteral("X = %1").arg(scale), cachedDatabase(cacheFolder, scale, false)});
    out << "\nSign-in on the embedded engine, Enter -> main window shown and painted, each run a "
           "fresh process (cold, as the\nprogram signs in once a run); the floor: the desk floor's "
           "sign-in (both connections opened as the\nengine opens them, the same statements, "
           "writes and password checks, through SQLite), no windows.\nTimes in ms; memory in "
           "MiB, the process's peak up to the main window.\n\n"
        << QStringLiteral("database").leftJustified(kLabelWidth)
        << "  program    worst    floor    worst    ratio  at Enter     peak  statements\n";
    QList<std::pair<QString, Runs>> programs;
    for (const auto& [label, path] : databases) {
        QTextStream(stderr) << "zem-bench: sign-in on " << label << Qt::endl;
        // One work folder serves all the runs, which works because they follow one another and
        // each child lays the folder out again.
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
    // Covers the program's runs and leaves the floor's out. If no peak was read it stays at -1,
    // which prints as a dash and counts as missed.
    qint64 peak = -1;
    for (const auto& [label, runs] : programs)
        peak = std::max(peak, runs.peakKb);
    out << "  peak memory up to the main window, highest, <= " << kPeakTargetMb << " MiB"
        << megabytes(peak) << " MiB  "
        << (peak >= 0 && double(peak) / 1024 <= kPeakTargetMb ? "met" : "missed") << '\n';
}
