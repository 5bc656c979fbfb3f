// zem-bench: the desk at a university's scale. It builds (or reuses) a database of each scale
// with zem-admin in the cache folder, measures each scale in processes of its own (the desk's
// paths, the naive design, one clerk's session), so that each peak memory is its own, and
// prints one table.
//
//     zem-bench --cache DIR [--scales 0.1,1] [--rounds 5] [--rebuild]

#include "BenchSite.h"
#include "Machine.h"
#include "Report.h"
#include "ScaleMeasurement.h"
#include "SignInMeasurement.h"
#include "SlowLinkReport.h"
#include "StatementReport.h"
#include "data/Error.h"
#include "platform/Application.h"

#include <QCommandLineParser>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QTextStream>

namespace {

const QString kCache = QStringLiteral("cache");
const QString kScales = QStringLiteral("scales");
const QString kRounds = QStringLiteral("rounds");
const QString kRebuild = QStringLiteral("rebuild");
const QString kStatements = QStringLiteral("statements");
const QString kYears = QStringLiteral("years");
constexpr int kDefaultYears = 4;
// The options by which the bench runs itself for one scale.
const QString kMeasure = QStringLiteral("measure");
const QString kWork = QStringLiteral("work");
const QString kScale = QStringLiteral("scale");
const QString kMeasurement = QStringLiteral("measurement");

constexpr int kDefaultRounds = 5;
constexpr int kFailureExitCode = 1;
constexpr int kUsageExitCode = 2;

class UsageError : public Error {
public:
    using Error::Error;
};

void addOptions(QCommandLineParser& parser)
{
    parser.addOption(
        {kCache, QStringLiteral("Folder of the databases and the runs."), QStringLiteral("DIR")});
    parser.addOption({kScales, QStringLiteral("Scales to measure, smallest first (0.1,1)."),
                      QStringLiteral("X,..."), QStringLiteral("0.1,1")});
    parser.addOption({kRounds, QStringLiteral("Rounds of each path at each scale (5)."),
                      QStringLiteral("N"), QString::number(kDefaultRounds)});
    parser.addOption({kRebuild, QStringLiteral("Build the databases anew.")});
    parser.addOption({kYears,
                      QStringLiteral("Also measure the desk after this many years of registers "
                                     "(4; 0: not)."),
                      QStringLiteral("N"), QString::number(kDefaultYears)});
    parser.addOption({kStatements, QStringLiteral("Print the statements of each step beside its "
                                                  "floor's, at the smallest scale, and time "
                                                  "nothing.")});
    for (const QString& hidden : {kMeasure, kWork, kScale, kMeasurement}) {
        QCommandLineOption option(hidden, QString(), QStringLiteral("VALUE"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

double positiveNumber(const QString& text, const QString& option)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !(value > 0))
        throw UsageError(QStringLiteral("--%1: %2 is no number above 0").arg(option, text));
    return value;
}

QList<double> scales(const QCommandLineParser& parser)
{
    QList<double> all;
    for (const QString& each : parser.value(kScales).split(u',', Qt::SkipEmptyParts))
        all << positiveNumber(each, kScales);
    if (all.isEmpty())
        throw UsageError(QStringLiteral("--scales names no scale"));
    return all;
}

int rounds(const QCommandLineParser& parser)
{
    return int(positiveNumber(parser.value(kRounds), kRounds));
}

// The measuring process: its figures go to standard output as JSON.
int measureOneScale(const QCommandLineParser& parser)
{
    const ScaleFigures figures = measureScale(
        measurementNamed(parser.value(kMeasurement)), parser.value(kMeasure), parser.value(kWork),
        positiveNumber(parser.value(kScale), kScale), rounds(parser));
    QTextStream(stdout) << QJsonDocument(figures.toJson()).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}

ScaleFigures measureInOwnProcess(Measurement measurement, const QString& database,
                                 const QString& workFolder, double scale, int roundCount)
{
    QProcess measuring;
    measuring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    measuring.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--measure"), database, QStringLiteral("--work"), workFolder,
                     QStringLiteral("--scale"), QString::number(scale), QStringLiteral("--rounds"),
                     QString::number(roundCount), QStringLiteral("--measurement"),
                     measurementName(measurement)});
    if (!measuring.waitForFinished(-1) || measuring.exitStatus() != QProcess::NormalExit ||
        measuring.exitCode() != 0)
        throw Error(QStringLiteral("The measurement at X = %1 failed.").arg(scale));
    // The copies of the database the measurement worked on are not needed again.
    QDir(workFolder).removeRecursively();
    const QJsonDocument figures = QJsonDocument::fromJson(measuring.readAllStandardOutput());
    if (!figures.isObject())
        throw Error(QStringLiteral("The measurement at X = %1 gave no figures.").arg(scale));
    return ScaleFigures::fromJson(figures.object());
}

int compareStatements(const QCommandLineParser& parser)
{
    const QDir cache(parser.value(kCache));
    const double scale = scales(parser).front();
    const QString database = cachedDatabase(cache.absolutePath(), scale, parser.isSet(kRebuild));
    const ScaleFigures figures = measureInOwnProcess(
        Measurement::Statements, database,
        cache.absoluteFilePath(QStringLiteral("run-%1-statements").arg(scale)), scale, 1);
    QTextStream out(stdout);
    printStatementComparison(out, figures, QStringLiteral("SQLite ran"));
    const ScaleFigures onPostgres = measureInOwnProcess(
        Measurement::PostgresStatements, database,
        cache.absoluteFilePath(QStringLiteral("run-%1-postgresql-statements").arg(scale)), scale,
        1);
    out << '\n';
    printStatementComparison(out, onPostgres, QStringLiteral("the PostgreSQL server logged"));
    return 0;
}

int measureAndReport(const QCommandLineParser& parser)
{
    if (!parser.isSet(kCache))
        throw UsageError(QStringLiteral("--cache is required"));
    if (parser.isSet(kStatements))
        return compareStatements(parser);
    const QDir cache(parser.value(kCache));
    const int roundCount = rounds(parser);
    const QString loadAtStart = loadAverage();
    QList<ScaleFigures> figures;
    for (const double scale : scales(parser)) {
        const QString database =
            cachedDatabase(cache.absolutePath(), scale, parser.isSet(kRebuild));
        ScaleFigures scaleFigures;
        for (const Measurement measurement :
             {Measurement::Desk, Measurement::Naive, Measurement::OneSession, Measurement::SlowLink,
              Measurement::Postgres}) {
            const QString work = cache.absoluteFilePath(
                QStringLiteral("run-%1-%2").arg(scale).arg(measurementName(measurement)));
            const ScaleFigures measured =
                measureInOwnProcess(measurement, database, work, scale, roundCount);
            if (measurement == Measurement::Desk)
                scaleFigures = measured;
            else
                scaleFigures.add(measured);
        }
        figures << scaleFigures;
    }
    // The desk's paths again on each scale's database after the years' registers.
    const int years = int(parser.value(kYears).toUInt());
    QList<ScaleFigures> aged;
    if (years > 0)
        for (const double scale : scales(parser)) {
            const QString database =
                cachedAgedDatabase(cache.absolutePath(), scale, years, parser.isSet(kRebuild));
            ScaleFigures measured = measureInOwnProcess(
                Measurement::Desk, database,
                cache.absoluteFilePath(QStringLiteral("run-%1-desk-%2y").arg(scale).arg(years)),
                scale, roundCount);
            measured.years = years;
            measured.registers = registerCounts(database);
            aged << measured;
        }
    QTextStream out(stdout);
    printReport(out, figures, roundCount, loadAtStart);
    if (!aged.isEmpty())
        printGrowthInTime(out, figures, aged);
    printSlowLinkReport(out, figures);
    printSignInReport(out, cache.absolutePath(), scales(parser), roundCount);
    return 0;
}

int run(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The desk of ZEM 19 at a university's scale."));
    parser.addHelpOption();
    addOptions(parser);
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty())
        throw UsageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    return parser.isSet(kMeasure) ? measureOneScale(parser) : measureAndReport(parser);
}

} // namespace

int main(int argc, char* argv[])
{
    // The windows are painted as the program paints them, on the platform the program would
    // find (xcb under X11, or under Xvfb on a machine without a screen: `xvfb-run -a`), with
    // Qt's caches as large as the program's. Only where there is no display at all, which the
    // program cannot run on, are they painted offscreen; the report names the platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Application application(argc, argv);
    // A sign-in run is one program's sign-in, configured as the program is.
    if (isSignInRun(application.arguments()))
        return runSignInReportingErrors(application.arguments());
    QTextStream err(stderr);
    try {
        return run(application.arguments());
    } catch (const UsageError& error) {
        err << "zem-bench: " << error.message()
            << "\nusage: zem-bench --cache DIR [--scales X,...] "
               "[--rounds N] [--rebuild]\n";
        return kUsageExitCode;
    } catch (const Error& error) {
        err << "zem-bench: " << error.message() << '\n';
        return kFailureExitCode;
    }
}
