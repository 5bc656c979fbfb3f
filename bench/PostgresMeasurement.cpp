#include "PostgresMeasurement.h"

#include "BenchSite.h"
#include "DeskRounds.h"
#include "PostgresFloor.h"
#include "PostgresLoad.h"
#include "PostgresServer.h"
#include "data/Error.h"

#include <QElapsedTimer>
#include <QTextStream>

namespace {

constexpr int kSheetsPerRound = 4;
constexpr int kPostgresPaths = 3;
const QString kDatabase = QStringLiteral("zem_bench");

void runFloorRound(const PostgresPlace& place, const QList<BenchSheet>& sheets, Path path,
                   ScaleFigures& figures)
{
    PostgresFloor floor(place, QString::fromLatin1(kBenchClerkLogin),
                        QString::fromLatin1(kBenchClerkPassword));
    measure(figures.at(Step::SignIn, path), [&] { floor.signIn(); });
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        const Step step = i == 0 ? Step::FirstRegistration : Step::LaterRegistration;
        measure(figures.at(step, path), [&] { floor.registerSheet(sheets[i].number, i == 0); });
        measure(figures.at(Step::Save, path), [&] { floor.save(sheets[i].number); });
    }
}

} // namespace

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
    err << "zem-bench: X = " << scale << ", PostgreSQL: loaded in " << loading.elapsed() / 1000
        << " s" << Qt::endl;

    const ProgramFolder folder = layOutProgramFolder(database, workFolder);
    pointSettingsAt(folder.path, kDatabase, server.dataSource());
    const PostgresPlace place{QStringLiteral("127.0.0.1"), server.port(), kDatabase,
                              QString::fromLatin1(kBootstrapLogin),
                              QString::fromLatin1(kBootstrapPassword)};
    const QList<BenchSheet> all = sheetsStillOut(
        folder.databasePath, (rounds + 1) * kPostgresPaths * kSheetsPerRound, QDate::currentDate());
    qsizetype next = 0;
    const auto nextRound = [&] {
        const QList<BenchSheet> round = all.mid(next, kSheetsPerRound);
        next += kSheetsPerRound;
        return round;
    };
    ScaleFigures warmUp;
    ScaleFigures figures;
    figures.scale = scale;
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
