// zem-bench: the desk at a university's scale. It builds (or reuses) a database of each scale
// with zem-admin in the cache folder, measures each scale in processes of its own (the desk's
// paths, the naive design, one clerk's session), so that each peak memory is its own, and
// prints one table.
//
//     zem-bench --cache DIR [--scales 0.1,1] [--rounds 5] [--rebuild]

#include "BenchSite.h"
#include "Report.h"
#include "ScaleMeasurement.h"
#include "SignInMeasurement.h"
#include "SlowLinkReport.h"
#include "data/Error.h"
#include "platform/Application.h"

#include <QCommandLineParser>
#include <QDir>
#include <QJsonDocument>
#include <QPixmapCache>
#include <QProcess>
#include <QTextStream>

namespace {

const QString kCache = QStringLiteral("cache");
const QString kScales = QStringLiteral("scales");
const QString kRounds = QStringLiteral("rounds");
const QString kRebuild = QStringLiteral("rebuild");
// The options by which the bench runs itself for one scale.
const QString kMeasure = QStringLiteral("measure");
const QString kWork = QStringLiteral("work");
const QString kScale = QStringLiteral("scale");
const QString kMeasurement = QStringLiteral("measurement");

constexpr int kDefaultRounds = 5;
// What a run of the program keeps of the style's painted pixmaps: its sign-in window's and
// its main window's, about 1 MB each.
constexpr int kProgramsStylePixmapsKb = 2048;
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
    const QJsonDocument figures = QJsonDocument::fromJson(measuring.readAllStandardOutput());
    if (!figures.isObject())
        throw Error(QStringLiteral("The measurement at X = %1 gave no figures.").arg(scale));
    return ScaleFigures::fromJson(figures.object());
}

int measureAndReport(const QCommandLineParser& parser)
{
    if (!parser.isSet(kCache))
        throw UsageError(QStringLiteral("--cache is required"));
    const QDir cache(parser.value(kCache));
    const int roundCount = rounds(parser);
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
    QTextStream out(stdout);
    printReport(out, figures, roundCount);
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
    // The windows are driven, never looked at.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Application application(argc, argv);
    // A sign-in run is one program's sign-in, configured as the program is.
    if (isSignInRun(application.arguments()))
        return runSignInReportingErrors(application.arguments());
    // Every round makes and drops a sign-in window and a main window, each with palettes of its
    // own, which the program does once a run; the style keeps the pixmaps it painted for every
    // palette until its cache of 10 MB is full. The measuring processes keep a program's worth,
    // so that their memory is the program's and not that of the windows the rounds dropped.
    QPixmapCache::setCacheLimit(kProgramsStylePixmapsKb);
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
