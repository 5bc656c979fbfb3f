/*
 * Runs the desk's steps against a PostgreSQL server started for the purpose, through the program's
 * data layer, its window and the bare libpq floor. Both entry points load the database, lay out a
 * program folder pointed at it and pick sheets that are still out. comparePostgresStatements()
 * runs each path once and takes the statements of each step from the server's log, while
 * measurePostgres() repeats the paths for a number of rounds and keeps the timings. Registering
 * and saving use a sheet up, so sheets are dealt out in batches that no two runs on the same
 * database share.
 */
#include "PostgresMeasurement.h"

#include "BenchSite.h"
#include "DeskRounds.h"
#include "PostgresFloor.h"
#include "PostgresLoad.h"
#include "PostgresServer.h"
#include "ScaleMeasurement.h"
#include "data/Error.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

namespace {

constexpr int kSheetsPerRound = 4;
// The paths measured in each round, each of which needs its own batch of sheets; a path added to
// the loop in measurePostgres() must be counted here.
constexpr int kPostgresPaths = 3;
const QString kDatabase = QStringLiteral("zem_bench");

// A new floor for each call means new connections and nothing prepared, so the sign-in is measured
// from the start. It is built outside measure(), which keeps the password's digest out of the
// figures.
void runFloorRound(const PostgresPlace& place, const QList<BenchSheet>& sheets, Path path,
                   ScaleFigures& figures)
{
    PostgresFloor floor(place, QString::fromLatin1(kBenchClerkLogin),
                        QString::fromLatin1(kBenchClerkPassword));
    measure(figures.at(Step::SignIn, path), [&] { floor.signIn(); });
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        // The first registration also reads the lookup tables and is counted apart: four sheets
        // give one first registration, three later ones and four saves.
        const Step step = i == 0 ? Step::FirstRegistration : Step::LaterRegistration;
        measure(figures.at(step, path), [&] { floor.registerSheet(sheets[i].number, i == 0); });
        measure(figures.at(Step::Save, path), [&] { floor.save(sheets[i].number); });
    }
}

// The server's log of the statements it is sent, read from where it has got to.
class ServerLog {
public:
    explicit ServerLog(QString path)
        : path_(std::move(path))
    {
    }
    void skipToEnd() { offset_ = QFileInfo(path_).size(); }
    // The statements logged since, of the bench's roles (not the superuser's), in order.
    QStringList statementsSince()
    {
        QFile file(path_);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset_))
            throw InputOutputError(QStringLiteral("Cannot read the server's log %1").arg(path_));
        const QByteArray added = file.readAll();
        // Moves past what was just read, so a second call returns only newer statements.
        offset_ += added.size();
        // Depends on the log_line_prefix '%p %u ' set below: "4711 clerk LOG:  execute floor_3:
        // select 1" gives the role clerk and the text "select 1". Lines of another kind, such as
        // the DETAIL lines with parameters, do not match.
        static const QRegularExpression logged(
            QStringLiteral(R"(^\d+ (\S+) LOG:  (?:execute [^:]+|statement): (.*)$)"));
        QStringList statements;
        for (const QByteArray& line : added.split('\n')) {
            const QRegularExpressionMatch m = logged.match(QString::fromUtf8(line));
            if (m.hasMatch() && m.captured(1) != QLatin1String(PostgresServer::kSuperuserLogin))
                statements << m.captured(2);
        }
        return statements;
    }

private:
    QString path_;
    qint64 offset_ = 0;
};

} // namespace

// Needs no rounds, as it is after which statements are sent, not how long they take.
ScaleFigures comparePostgresStatements(const QString& database, const QString& workFolder,
                                       double scale)
{
    QTextStream err(stderr);
    if (!PostgresServer::available())
        throw Error(QStringLiteral("PostgreSQL 15 is not installed (scripts/setup-debian "
                                   "installs it)"));
    err << "zem-bench: X = " << scale << ", PostgreSQL: loading the database" << Qt::endl;
    PostgresServer server;
    server.createDatabase(kDatabase);
    loadIntoPostgres({QStringLiteral("127.0.0.1"), server.port(), kDatabase,
                      QLatin1String(PostgresServer::kSuperuserLogin), server.superuserPassword()},
                     database,
                     {QString::fromLatin1(kBootstrapLogin), QString::fromLatin1(kBootstrapPassword),
                      [](const QString& role) { return QStringLiteral("pw-") + role; }});
    // Gives the planner statistics on the freshly loaded tables, so that its plans do not rest on
    // defaults.
    server.run(kDatabase, {QStringLiteral("ANALYZE")});
    // The floor works on its own copy because it registers and saves the same sheets as the
    // program; in one database it would find them already returned. The copy is made before
    // anything signs in, since PostgreSQL refuses to copy a database that others are connected to.
    const QString floorDatabase = kDatabase + QStringLiteral("_floor");
    server.createDatabase(floorDatabase, kDatabase);
    // ALTER SYSTEM cannot run inside a transaction block, so each setting is sent by itself; they
    // take effect once pg_reload_conf() makes the server read them.
    server.run(kDatabase, {QStringLiteral("ALTER SYSTEM SET log_statement = 'all'")});
    server.run(kDatabase, {QStringLiteral("ALTER SYSTEM SET log_line_prefix = '%p %u '")});
    server.run(kDatabase, {QStringLiteral("SELECT pg_reload_conf()")});
    // Where the tests' server writes its log: beside its data (PostgresServer::start).
    ServerLog log(server.scalar(kDatabase, QStringLiteral("SHOW data_directory")).toString() +
                  QStringLiteral("/server.log"));

    const ProgramFolder folder = layOutProgramFolder(database, workFolder);
    pointSettingsAt(folder.path, kDatabase, server.dataSource());
    const PostgresPlace place{QStringLiteral("127.0.0.1"), server.port(), floorDatabase,
                              QString::fromLatin1(kBootstrapLogin),
                              QString::fromLatin1(kBootstrapPassword)};
    // Eight sheets: the first four for the data layer and its floor, the last four for the window
    // and its floor.
    const QList<BenchSheet> sheets =
        sheetsStillOut(folder.databasePath, 2 * kSheetsPerRound, QDate::currentDate());
    ScaleFigures figures;
    figures.scale = scale;
    // The hooks hold log by reference, so tracing is switched off below before log goes out of
    // scope.
    traceSteps(true, {[&log] { log.skipToEnd(); }, [&log] { return log.statementsSince(); }});
    runDataLayerRound(folder.path, sheets.mid(0, kSheetsPerRound), Path::DataLayer, figures);
    runFloorRound(place, sheets.mid(0, kSheetsPerRound), Path::Floor, figures);
    runWindowRound(folder.path, sheets.mid(kSheetsPerRound), figures);
    runFloorRound(place, sheets.mid(kSheetsPerRound), Path::FloorWithWindow, figures);
    traceSteps(false);
    return figures;
}

ScaleFigures measurePostgres(const QString& database, const QString& workFolder, double scale,
                             int rounds)
{
    QTextStream err(stderr);
    if (!PostgresServer::available())
        throw Error(QStringLiteral("PostgreSQL 15 is not installed (scripts/setup-debian "
                                   "installs it)"));
    err << "zem-bench: X = " << scale << ", PostgreSQL: loading the database" << Qt::endl;
    PostgresServer server;
    server.createDatabase(kDatabase);
    QElapsedTimer loading;
    loading.start();
    const PostgresTarget target{QStringLiteral("127.0.0.1"), server.port(), kDatabase,
                                QLatin1String(PostgresServer::kSuperuserLogin),
                                server.superuserPassword()};
    loadIntoPostgres(target, database,
                     {QString::fromLatin1(kBootstrapLogin), QString::fromLatin1(kBootstrapPassword),
                      [](const QString& role) { return QStringLiteral("pw-") + role; }});
    server.run(kDatabase, {QStringLiteral("ANALYZE")});
    // The time includes ANALYZE and is cut to whole seconds: 61900 ms is shown as 61 s.
    err << "zem-bench: X = " << scale << ", PostgreSQL: loaded in " << loading.elapsed() / 1000
        << " s" << Qt::endl;

    const ProgramFolder folder = layOutProgramFolder(database, workFolder);
    pointSettingsAt(folder.path, kDatabase, server.dataSource());
    // Here the floor shares the program's database, so its sheets must differ from those of the
    // other paths.
    const PostgresPlace place{QStringLiteral("127.0.0.1"), server.port(), kDatabase,
                              QString::fromLatin1(kBootstrapLogin),
                              QString::fromLatin1(kBootstrapPassword)};
    // One round more than asked for, for the warm-up: 5 rounds need 6 * 3 * 4 = 72 sheets.
    const QList<BenchSheet> all = sheetsStillOut(
        folder.databasePath, (rounds + 1) * kPostgresPaths * kSheetsPerRound, QDate::currentDate());
    qsizetype next = 0;
    // Each call hands out the next four sheets and moves on, so calling it twice for one path
    // would leave too few for the last round.
    const auto nextRound = [&] {
        const QList<BenchSheet> round = all.mid(next, kSheetsPerRound);
        next += kSheetsPerRound;
        return round;
    };
    ScaleFigures warmUp;
    ScaleFigures figures;
    figures.scale = scale;
    // Round 0 fills caches and is measured into warmUp, which is thrown away; rounds 1 to the
    // given number all add to the same figures.
    for (int round = 0; round <= rounds; ++round) {
        err << "zem-bench: X = " << scale << ", PostgreSQL, "
            << (round == 0 ? QStringLiteral("warming up")
                           : QStringLiteral("round %1 of %2").arg(round).arg(rounds))
            << Qt::endl;
        ScaleFigures& into = round == 0 ? warmUp : figures;
        runFloorRound(place, nextRound(), Path::PostgresFloor, into);
        runDataLayerRound(folder.path, nextRound(), Path::PostgresDataLayer, into);
        runWindowRound(folder.path, nextRound(), into, Path::PostgresWindow);
    }
    // Only the steps: the peaks of this process are the server's load's, not the desk's.
    figures.peakResidentKb = -1;
    figures.peakAtTheDeskKb = -1;
    return figures;
}
