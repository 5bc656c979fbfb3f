/*
 * Runs one kind of measurement at one scale and returns its figures. measureScale picks the
 * function for the kind; that function lays out program folders with copies of the database, draws
 * unregistered sheets from them and passes the sheets to the round functions, which add their
 * results to a ScaleFigures. Sheets are handed out once and in order, so the supply has to be
 * sized for all the rounds before the first one starts. Progress goes to stderr, away from the
 * results.
 */
#include "ScaleMeasurement.h"

#include "BenchSite.h"
#include "DeskRounds.h"
#include "Machine.h"
#include "PostgresMeasurement.h"
#include "StatementTrace.h"
#include "TdsTestServer.h"
#include "data/Dataset.h"
#include "data/Error.h"

#include <QDir>
#include <QTextStream>

namespace {

// Sheets one round registers: the first registration and three later ones.
constexpr int kSheetsPerRound = 4;
// The number of times runRoundOfEachPath calls nextRound. A path added there needs a higher count
// here, or the last rounds run out of sheets.
constexpr int kDeskPaths = 3;
// The naive design reads the large tables whole at every sign-in: a few rounds tell enough.
constexpr int kMostNaiveRounds = 3;

// Hands out the sheets in the order they come, a round's worth at a time.
class SheetSupply {
public:
    explicit SheetSupply(QList<BenchSheet> sheets)
        : sheets_(std::move(sheets))
    {
    }
    QList<BenchSheet> nextRound()
    {
        // Near the end of the list mid returns fewer sheets, and past it none, without an error.
        // The callers prevent this by asking supplyFor for enough rounds.
        const QList<BenchSheet> round = sheets_.mid(next_, kSheetsPerRound);
        next_ += kSheetsPerRound;
        return round;
    }

private:
    QList<BenchSheet> sheets_;
    // Index of the first sheet not yet handed out. It only moves forward, so no two rounds get the
    // same entry of the list.
    qsizetype next_ = 0;
};

// Here a round means one call of nextRound, not one round of the desk. The sheets are read from
// the folder's own database copy before any round has changed it.
SheetSupply supplyFor(const ProgramFolder& folder, int rounds)
{
    return SheetSupply(
        sheetsStillOut(folder.databasePath, rounds * kSheetsPerRound, QDate::currentDate()));
}

// Every path takes a portion of its own, because the data layer and the window work on the same
// database copy as the floor and would otherwise meet sheets already registered.
void runRoundOfEachPath(const ProgramFolder& folder, SheetSupply& sheets, ScaleFigures& figures)
{
    runFloorRound(folder.databasePath, sheets.nextRound(), Path::Floor, figures);
    runDataLayerRound(folder.path, sheets.nextRound(), Path::DataLayer, figures);
    runWindowRound(folder.path, sheets.nextRound(), figures);
}

ScaleFigures measureDesk(const ProgramFolder& folder, double scale, int rounds)
{
    QTextStream err(stderr);
    // One extra round pays for the warm-up: with 10 rounds, (10 + 1) * 3 = 33 portions of 4
    // sheets, 132 in all.
    SheetSupply sheets = supplyFor(folder, (rounds + 1) * kDeskPaths);
    // Kept apart from the real figures, so the warm-up's times are dropped with it; only its
    // memory peak is used, at the end.
    ScaleFigures warmUp;
    err << "zem-bench: X = " << scale << ", warming up" << Qt::endl;
    runRoundOfEachPath(folder, sheets, warmUp);

    ScaleFigures figures;
    figures.scale = scale;
    for (int round = 1; round <= rounds; ++round) {
        err << "zem-bench: X = " << scale << ", round " << round << " of " << rounds << Qt::endl;
        runRoundOfEachPath(folder, sheets, figures);
    }
    // The rounds restart the process's peak, so a reading at the end covers just the time since
    // the last restart. The overall peak is the highest of that reading and the peaks kept by the
    // rounds and the warm-up.
    figures.peakResidentKb =
        std::max({figures.peakResidentKb, warmUp.peakResidentKb, peakResidentKb()});
    return figures;
}

// One round of the data layer and one of the window, each beside a floor round of the same
// sheets on a copy of its own of the database, so that both meet the same records; the
// statements recorded. The trace goes on before the first connection of the process opens.
ScaleFigures measureStatements(const QString& database, const QString& workFolder, double scale)
{
    QTextStream(stderr) << "zem-bench: X = " << scale << ", the statements of each step"
                        << Qt::endl;
    installStatementTrace();
    const ProgramFolder program =
        layOutProgramFolder(database, QDir(workFolder).absoluteFilePath(QStringLiteral("program")));
    const ProgramFolder floor =
        layOutProgramFolder(database, QDir(workFolder).absoluteFilePath(QStringLiteral("floor")));
    // Drawn before the recording is switched on, so that the query for the sheets is not among the
    // recorded statements. The sheets found in one copy are also out in the other, since both are
    // copies of the same database.
    SheetSupply sheets = supplyFor(program, 2);
    const QList<BenchSheet> dataLayerSheets = sheets.nextRound();
    const QList<BenchSheet> windowSheets = sheets.nextRound();
    ScaleFigures figures;
    figures.scale = scale;
    traceSteps(true);
    // The order keeps the copies in step: both have taken in the data layer's sheets before the
    // window's round and its floor begin.
    runDataLayerRound(program.path, dataLayerSheets, Path::DataLayer, figures);
    runFloorRound(floor.databasePath, dataLayerSheets, Path::Floor, figures);
    runWindowRound(program.path, windowSheets, figures);
    // A path of its own keeps these statements apart from those of the floor round beside the data
    // layer.
    runFloorRound(floor.databasePath, windowSheets, Path::FloorWithWindow, figures);
    traceSteps(false);
    return figures;
}

// No warm-up: what the naive design costs is reading, not starting.
ScaleFigures measureNaive(const ProgramFolder& folder, double scale, int rounds)
{
    QTextStream err(stderr);
    // Capped before the supply is sized, so 10 requested rounds become 3 and 12 sheets are drawn.
    rounds = std::min(rounds, kMostNaiveRounds);
    SheetSupply sheets = supplyFor(folder, rounds);
    // A static switch rather than a setting of one dataset, hence the reset after the last round:
    // data layer work done later in this process would otherwise read whole tables too.
    Dataset::setReadWholeOnOpening(true);
    ScaleFigures figures;
    figures.scale = scale;
    for (int round = 1; round <= rounds; ++round) {
        err << "zem-bench: X = " << scale << ", naive design, round " << round << " of " << rounds
            << Qt::endl;
        runDataLayerRound(folder.path, sheets.nextRound(), Path::Naive, figures);
    }
    Dataset::setReadWholeOnOpening(false);
    figures.peakOfNaiveKb = peakResidentKb();
    return figures;
}

ScaleFigures measureOneSession(const ProgramFolder& folder, double scale)
{
    QTextStream(stderr) << "zem-bench: X = " << scale << ", one clerk's session" << Qt::endl;
    SheetSupply sheets = supplyFor(folder, 1);
    // Takes the times and statements of the round, which are then discarded. The returned figures
    // carry the memory peak alone, so they cannot be mistaken for timed runs.
    ScaleFigures session;
    runWindowRound(folder.path, sheets.nextRound(), session);
    ScaleFigures figures;
    figures.scale = scale;
    // The desk's steps restart the peak; the sign-in's is kept in the round's figures.
    figures.peakOfOneSessionKb = std::max(session.peakResidentKb, peakResidentKb());
    return figures;
}

// Each answer over the link waits its delay, and a few rounds tell enough.
constexpr int kMostLinkRounds = 2;
// The delay also names the link's folder, so two links with the same delay would share one
// database copy.
struct Link {
    Path path;
    int delayMs;
};
constexpr Link kLinks[] = {{Path::LanLink, 1}, {Path::WanLink, 30}};
const QString kLinkDatabase = QStringLiteral("zem");

ScaleFigures measureSlowLink(const QString& database, const QString& workFolder, double scale,
                             int rounds)
{
    QTextStream err(stderr);
    rounds = std::min(rounds, kMostLinkRounds);
    ScaleFigures figures;
    figures.scale = scale;
    for (const Link& link : kLinks) {
        // Each link starts from a fresh copy, so the second does not meet what the first has
        // registered.
        const ProgramFolder folder = layOutProgramFolder(
            database,
            QDir(workFolder).absoluteFilePath(QStringLiteral("link-%1").arg(link.delayMs)));
        TdsTestServer::Options options;
        options.databaseFile = folder.databasePath;
        options.databaseName = kLinkDatabase;
        // Lives for one link. It has to exist before the settings are written, because they need
        // its port, and it has to outlast the rounds, because the meter holds a reference to it.
        TdsTestServer server(options);
        server.delayAnswers(link.delayMs);
        // The settings name the same database as the server's options do. Host and port are joined
        // by a comma, the form SQL Server clients expect.
        pointSettingsAt(folder.path, kLinkDatabase,
                        QStringLiteral("127.0.0.1,%1").arg(server.port()));
        const LinkMeter meter = [&server] {
            const TdsTestServer::Counters total = server.total();
            return LinkCount{total.roundTrips, total.bytesIn + total.bytesOut};
        };
        // Read straight from the database file, not over the link, so the search for sheets is not
        // delayed.
        SheetSupply sheets = supplyFor(folder, rounds);
        for (int round = 1; round <= rounds; ++round) {
            err << "zem-bench: X = " << scale << ", " << link.delayMs << " ms link, round " << round
                << " of " << rounds << Qt::endl;
            runWindowRound(folder.path, sheets.nextRound(), figures, link.path, meter);
        }
    }
    return figures;
}

} // namespace

// The counterpart of measurementNamed, so the names have to stay distinct. Without a default
// label, compilers can warn when a new measurement has no name yet; the empty result is for values
// outside the enumeration.
QString measurementName(Measurement measurement)
{
    switch (measurement) {
    case Measurement::Desk:
        return QStringLiteral("desk");
    case Measurement::Naive:
        return QStringLiteral("naive");
    case Measurement::OneSession:
        return QStringLiteral("session");
    case Measurement::SlowLink:
        return QStringLiteral("link");
    case Measurement::Postgres:
        return QStringLiteral("postgresql");
    case Measurement::Statements:
        return QStringLiteral("statements");
    case Measurement::PostgresStatements:
        return QStringLiteral("postgresql-statements");
    }
    return {};
}

Measurement measurementNamed(const QString& name)
{
    // Searches by comparing names, so there is no second table of texts. A new measurement has to
    // join this list as well, or its name is refused.
    for (const Measurement m :
         {Measurement::Desk, Measurement::Naive, Measurement::OneSession, Measurement::SlowLink,
          Measurement::Postgres, Measurement::Statements, Measurement::PostgresStatements})
        if (measurementName(m) == name)
            return m;
    throw Error(QStringLiteral("no measurement is named %1").arg(name));
}

ScaleFigures measureScale(Measurement measurement, const QString& database,
                          const QString& workFolder, double scale, int rounds)
{
    // These four are handed the database and the work folder as they come, so they are dealt with
    // before the common folder is laid out. The link and statement measurements need several
    // copies, each in a subfolder.
    if (measurement == Measurement::SlowLink)
        return measureSlowLink(database, workFolder, scale, rounds);
    if (measurement == Measurement::Postgres)
        return measurePostgres(database, workFolder, scale, rounds);
    if (measurement == Measurement::Statements)
        return measureStatements(database, workFolder, scale);
    if (measurement == Measurement::PostgresStatements)
        return comparePostgresStatements(database, workFolder, scale);
    const ProgramFolder folder = layOutProgramFolder(database, workFolder);
    switch (measurement) {
    case Measurement::Naive:
        return measureNaive(folder, scale, rounds);
    case Measurement::OneSession:
        return measureOneSession(folder, scale);
    // The desk leaves the switch and is measured below. The other labels were answered above and
    // are listed so that the switch names every measurement.
    case Measurement::Desk:
    case Measurement::SlowLink:
    case Measurement::Postgres:
    case Measurement::Statements:
    case Measurement::PostgresStatements:
        break;
    }
    return measureDesk(folder, scale, rounds);
}
