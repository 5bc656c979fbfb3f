#include "ScaleMeasurement.h"

#include "BenchSite.h"
#include "DeskRounds.h"
#include "Machine.h"

#include <QTextStream>

namespace {

// Sheets one round registers: the first registration and three later ones.
constexpr int kSheetsPerRound = 4;
constexpr int kPaths = 3;

// Hands out the sheets in the order they come, a round's worth at a time.
class SheetSupply {
public:
    explicit SheetSupply(QList<BenchSheet> sheets)
        : sheets_(std::move(sheets))
    {
    }
    QList<BenchSheet> nextRound()
    {
        const QList<BenchSheet> round = sheets_.mid(next_, kSheetsPerRound);
        next_ += kSheetsPerRound;
        return round;
    }

private:
    QList<BenchSheet> sheets_;
    qsizetype next_ = 0;
};

void runRoundOfEachPath(const ProgramFolder& folder, SheetSupply& sheets, ScaleFigures& figures)
{
    runFloorRound(folder.databasePath, sheets.nextRound(), figures);
    runDataLayerRound(folder.path, sheets.nextRound(), figures);
    runWindowRound(folder.path, sheets.nextRound(), figures);
}

} // namespace

ScaleFigures measureScale(const QString& database, const QString& workFolder, double scale,
                          int rounds)
{
    QTextStream err(stderr);
    const ProgramFolder folder = layOutProgramFolder(database, workFolder);
    SheetSupply sheets(sheetsStillOut(folder.databasePath, (rounds + 1) * kPaths * kSheetsPerRound,
                                      QDate::currentDate()));
    ScaleFigures warmUp;
    err << "zem-bench: X = " << scale << ", warming up" << Qt::endl;
    runRoundOfEachPath(folder, sheets, warmUp);

    ScaleFigures figures;
    figures.scale = scale;
    for (int round = 1; round <= rounds; ++round) {
        err << "zem-bench: X = " << scale << ", round " << round << " of " << rounds << Qt::endl;
        runRoundOfEachPath(folder, sheets, figures);
    }
    figures.peakResidentKb =
        std::max({figures.peakResidentKb, warmUp.peakResidentKb, peakResidentKb()});
    return figures;
}
