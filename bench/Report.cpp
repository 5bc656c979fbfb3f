/*
 * Turns the figures of finished measurements into plain text: tables with a group of columns per
 * scale, then target lines marked met or missed. kRows fixes which steps are shown and in what
 * order. The runs of a row are pooled, reduced to a median and set against the median of its
 * floor, and the row and target printers format the results. The PostgreSQL tables go through the
 * same rows, translated by onPostgres. The lists of scales must not be empty and must run from the
 * smallest scale to the largest, because growth is the last entry divided by the first.
 */
#include "Report.h"

#include "Machine.h"

#include <algorithm>
#include <map>
#include <optional>

namespace {

constexpr int kLabelWidth = 30;
constexpr int kNumberWidth = 8;
constexpr int kNarrowWidth = 6;
// The columns printRow writes for one scale: median, worst, floor and naive at 8 characters, ratio
// and statements at 6, so 4 * 8 + 2 * 6 = 44. A column added there has to be added here and in the
// heading of printHeader too, or the scales no longer line up.
constexpr int kScaleWidth = 4 * kNumberWidth + 2 * kNarrowWidth;
constexpr int kTargetWidth = 62;
constexpr double kKbPerMb = 1024;

// The targets are inclusive upper bounds: a figure equal to its target is met.
constexpr double kRatioTarget = 1.5;
constexpr double kGrowthTarget = 1.2;
constexpr double kReadyTargetMs = 100;
constexpr double kMemoryTargetMb = 100;

// One line of the table: a step on the paths whose runs it pools, the floor it is held
// against, and the naive design's figures for it where the bench runs that.
struct Row {
    QString label;
    Step step;
    // The runs of all these paths are merged before the median is taken; they are not averaged
    // path by path.
    std::vector<Path> paths;
    Path floor;
    // Empty where the row has no naive counterpart; the table then shows a dash.
    std::optional<Path> naive;
};

// The one row that pools two paths, so its median and its worst run come from the data layer's and
// the window's sign-ins together.
const Row kSignIn{QStringLiteral("sign-in"),
                  Step::SignIn,
                  {Path::DataLayer, Path::Window},
                  Path::Floor,
                  Path::Naive};
const Row kFirst{QStringLiteral("first registration"),
                 Step::FirstRegistration,
                 {Path::DataLayer},
                 Path::Floor,
                 Path::Naive};
const Row kFirstWindow{QStringLiteral("  with window: Enter->ready"),
                       Step::FirstRegistration,
                       {Path::Window},
                       Path::Floor,
                       std::nullopt};
const Row kLater{QStringLiteral("later registration"),
                 Step::LaterRegistration,
                 {Path::DataLayer},
                 Path::Floor,
                 Path::Naive};
const Row kLaterWindow{QStringLiteral("  with window: Enter->ready"),
                       Step::LaterRegistration,
                       {Path::Window},
                       Path::Floor,
                       std::nullopt};
const Row kSave{
    QStringLiteral("save with audit"), Step::Save, {Path::DataLayer}, Path::Floor, Path::Naive};
const Row kSaveWindow{QStringLiteral("  with window: Save, Yes"),
                      Step::Save,
                      {Path::Window},
                      Path::Floor,
                      std::nullopt};
// Copies of the rows above, which therefore have to be defined earlier: objects of one source file
// are initialised in the order of their definitions. The window rows follow the row they belong
// to, since their indented labels only make sense beneath it.
const Row kRows[] = {kSignIn, kFirst, kFirstWindow, kLater, kLaterWindow, kSave, kSaveWindow};

// The same rows on PostgreSQL, against its floor through libpq; no naive design there.
Path onPostgres(Path path)
{
    switch (path) {
    case Path::Floor:
        return Path::PostgresFloor;
    case Path::DataLayer:
        return Path::PostgresDataLayer;
    case Path::Window:
        return Path::PostgresWindow;
    // Paths without a PostgreSQL twin here, Naive among them, come back unchanged, which is why
    // the Row overload clears the naive path itself.
    default:
        return path;
    }
}

// Works on a copy, so kRows stays as it is for the embedded engine's tables. Label and step are
// kept, and only the places the figures are read from change.
Row onPostgres(const Row& row)
{
    Row result = row;
    for (Path& path : result.paths)
        path = onPostgres(path);
    result.floor = onPostgres(row.floor);
    result.naive = std::nullopt;
    return result;
}

// A row's step named whole, as the targets name it.
QString targetName(const Row& row)
{
    // Needed because the labels of the two registration window rows are identical and would not
    // tell their targets apart. A step missing from this map makes at() throw, so a new step in
    // kRows needs an entry here.
    static const std::map<Step, QString> steps = {
        {Step::SignIn, QStringLiteral("sign-in")},
        {Step::FirstRegistration, QStringLiteral("first registration")},
        {Step::LaterRegistration, QStringLiteral("later registration")},
        {Step::Save, QStringLiteral("save")}};
    // The whole list of paths is compared, so the sign-in row, which holds the window beside the
    // data layer, does not get the suffix.
    const bool window = row.paths == std::vector<Path>{Path::Window} ||
                        row.paths == std::vector<Path>{Path::PostgresWindow};
    return steps.at(row.step) + (window ? QStringLiteral(" with window") : QString());
}

// Appends the runs of each path of the row into one sample. With 10 runs on each of two paths, the
// median and the worst are those of 20 runs, and the statement range spans both paths.
StepFigures pooled(const ScaleFigures& scale, const Row& row)
{
    StepFigures all;
    for (const Path path : row.paths) {
        const StepFigures figures = scale.at(row.step, path);
        all.milliseconds.insert(all.milliseconds.end(), figures.milliseconds.begin(),
                                figures.milliseconds.end());
        all.statements.insert(all.statements.end(), figures.statements.begin(),
                              figures.statements.end());
    }
    return all;
}

double median(const ScaleFigures& scale, const Row& row)
{
    return pooled(scale, row).median();
}

double floorOf(const ScaleFigures& scale, const Row& row)
{
    // The floor is one path and needs no pooling; its median is the divisor of every ratio in the
    // tables.
    return scale.at(row.step, row.floor).median();
}

double ratioToFloor(const ScaleFigures& scale, const Row& row)
{
    // A ratio of two medians, not a median of ratios per round: 15 ms over a floor of 10 ms gives
    // 1.50.
    return median(scale, row) / floorOf(scale, row);
}

QString milliseconds(double value, int width = kNumberWidth)
{
    // Fewer decimals as the value grows: 9.5 prints as 9.50, 42.31 as 42.3 and 250.4 as 250. The
    // choice is made before rounding, so 9.996 becomes 10.00. The growth columns use this too, for
    // plain quotients without a unit.
    const int decimals = value < 10 ? 2 : (value < 100 ? 1 : 0);
    return QString::number(value, 'f', decimals).rightJustified(width);
}

QString naiveMilliseconds(const ScaleFigures& scale, const Row& row)
{
    // A dash covers two cases: the row has no naive path, or it has one whose runs are not among
    // these figures.
    if (!row.naive)
        return QString(u'-').rightJustified(kNumberWidth);
    const StepFigures naive = scale.at(row.step, *row.naive);
    return naive.milliseconds.empty() ? QString(u'-').rightJustified(kNumberWidth)
                                      : milliseconds(naive.median());
}

// A ratio, always apart from the column before it.
QString times(double value)
{
    // The space stands outside the padding, so even a number too long for its 5 characters keeps
    // its distance: 1.25 fills the column of 6, while 123.45 takes 7. Target lines trim the
    // padding off again.
    return u' ' + QString::number(value, 'f', 2).rightJustified(kNarrowWidth - 1);
}

QString megabytes(qint64 kb)
{
    // A negative count means that no figure was taken. Otherwise kilobytes are divided by 1024, so
    // 102400 gives 100.0 MB.
    return kb < 0 ? QStringLiteral("n/a")
                  : QString::number(double(kb) / kKbPerMb, 'f', 1) + QStringLiteral(" MB");
}

QString scaleName(const ScaleFigures& scale)
{
    return QStringLiteral("X = %1").arg(scale.scale);
}

// Writes two heading lines, the scales and then the columns beneath them. Each scale name is
// padded to kScaleWidth so that it stands over its own group.
void printHeader(QTextStream& out, const QList<ScaleFigures>& scales,
                 const QString& title = QString())
{
    if (!title.isEmpty())
        out << title << '\n';
    out << QString(kLabelWidth, u' ');
    for (const ScaleFigures& scale : scales)
        out << (u' ' + scaleName(scale)).leftJustified(kScaleWidth);
    out << "  growth\n" << QStringLiteral("step").leftJustified(kLabelWidth);
    // This literal has to be exactly kScaleWidth characters long, with its words ending where the
    // padded numbers of printRow end.
    for (qsizetype i = 0; i < scales.size(); ++i)
        out << "  median   worst   floor ratio   naive stmts";
    out << "  median   floor   naive\n";
}

// Writes one group of columns per scale and then the growth columns. The values go out in the
// order of the heading's words, each already padded to its width.
void printRow(QTextStream& out, const QList<ScaleFigures>& scales, const Row& row)
{
    out << row.label.leftJustified(kLabelWidth);
    for (const ScaleFigures& scale : scales) {
        const StepFigures figures = pooled(scale, row);
        out << milliseconds(figures.median()) << milliseconds(figures.worst())
            << milliseconds(floorOf(scale, row)) << times(ratioToFloor(scale, row))
            << naiveMilliseconds(scale, row)
            << figures.statementRange().rightJustified(kNarrowWidth);
    }
    // Smallest and largest are taken by position, not by comparing scales. With a single scale
    // both are the same entry and the growth comes out as 1.00.
    const ScaleFigures& smallest = scales.front();
    const ScaleFigures& largest = scales.back();
    out << milliseconds(median(largest, row) / median(smallest, row))
        << milliseconds(floorOf(largest, row) / floorOf(smallest, row));
    // The naive growth is left blank when the row has no naive path or the smallest scale has no
    // naive runs, as there would be nothing to divide by.
    if (row.naive && !smallest.at(row.step, *row.naive).milliseconds.empty())
        out << milliseconds(largest.at(row.step, *row.naive).median() /
                            smallest.at(row.step, *row.naive).median());
    out << '\n';
}

// The member pointer picks which memory figure of ScaleFigures the line shows, so one function
// serves all the memory lines.
void printMemory(QTextStream& out, const QList<ScaleFigures>& scales, const QString& label,
                 qint64 ScaleFigures::*kb)
{
    out << label.leftJustified(kLabelWidth);
    // Memory has one value per scale: 8 characters under the median column, then 36 spaces to fill
    // the group of 44, so that the next scale's value lands under its own heading.
    for (const ScaleFigures& scale : scales)
        out << megabytes(scale.*kb).rightJustified(kNumberWidth)
            << QString(kScaleWidth - kNumberWidth, u' ');
    out << '\n';
}

void printTarget(QTextStream& out, const QString& target, const QString& figure, bool met)
{
    // Two characters wider than a table column, to leave room for the unit. A target text longer
    // than kTargetWidth is not cut but pushes the figure to the right.
    out << "  " << target.leftJustified(kTargetWidth) << figure.rightJustified(kNumberWidth + 2)
        << "  " << (met ? "met" : "missed") << '\n';
}

void printRatioTarget(QTextStream& out, const ScaleFigures& scale, const Row& row)
{
    const double ratio = ratioToFloor(scale, row);
    printTarget(out,
                QStringLiteral("%1, %2, <= %3 x floor")
                    .arg(targetName(row), scaleName(scale))
                    .arg(kRatioTarget),
                times(ratio).trimmed() + QStringLiteral(" x"), ratio <= kRatioTarget);
}

// Compares medians at the two ends of the list; scales in between do not count. Growing from 10 ms
// to 11 ms gives 1.10 x and meets the target.
void printGrowthTarget(QTextStream& out, const QList<ScaleFigures>& scales, const Row& row)
{
    const double growth = median(scales.back(), row) / median(scales.front(), row);
    printTarget(out, QStringLiteral("%1 grows <= %2 x").arg(targetName(row)).arg(kGrowthTarget),
                times(growth).trimmed() + QStringLiteral(" x"), growth <= kGrowthTarget);
}

// The whole handler, each time: the worst of the first and the later registrations.
void printReadyTarget(QTextStream& out, const ScaleFigures& largest)
{
    // The worst runs are compared, not the medians, so one slow registration misses the target.
    // With worst runs of 80 ms and 95 ms the figure is 95.
    const double ready =
        std::max(pooled(largest, kFirstWindow).worst(), pooled(largest, kLaterWindow).worst());
    printTarget(out,
                QStringLiteral("Enter -> record ready, worst with the window, <= %1 ms")
                    .arg(kReadyTargetMs),
                milliseconds(ready).trimmed() + QStringLiteral(" ms"), ready <= kReadyTargetMs);
}

void printMemoryTarget(QTextStream& out, const QString& what, qint64 kb)
{
    // A figure that was not taken prints as n/a and counts as missed, so a gap in the measurements
    // cannot pass for a met target.
    printTarget(out, QStringLiteral("%1 <= %2 MB").arg(what).arg(kMemoryTargetMb), megabytes(kb),
                kb >= 0 && double(kb) / kKbPerMb <= kMemoryTargetMb);
}

void printTargets(QTextStream& out, const QList<ScaleFigures>& scales)
{
    const ScaleFigures& largest = scales.back();
    out << "\nTargets at " << scaleName(largest);
    if (scales.size() > 1)
        out << ", growth from " << scaleName(scales.front());
    out << ":\n";
    // Ratios are judged at every scale, but not for the sign-in, which is held to a growth target
    // alone here.
    for (const ScaleFigures& scale : scales)
        for (const Row& row : kRows)
            if (row.step != Step::SignIn)
                printRatioTarget(out, scale, row);
    // Growth needs two scales; with one it would be 1.00 and look met without having been
    // measured.
    if (scales.size() > 1)
        for (const Row& row : kRows)
            printGrowthTarget(out, scales, row);
    printReadyTarget(out, largest);
    printMemoryTarget(out, QStringLiteral("peak resident memory of one clerk's session"),
                      largest.peakOfOneSessionKb);
    printMemoryTarget(out, QStringLiteral("peak resident memory of the measuring process"),
                      largest.peakResidentKb);
}

} // namespace

void printReport(QTextStream& out, const QList<ScaleFigures>& scales, int rounds,
                 const QString& loadAtStart)
{
    out << "zem-bench on " << machineDescription() << '\n';
    if (!loadAtStart.isEmpty())
        out << "load average (1, 5, 15 min) when the measurements began: " << loadAtStart << '\n';
    // The limit of 3 in this text repeats kMostNaiveRounds of ScaleMeasurement.cpp by hand, so the
    // two have to be changed together.
    out << rounds
        << " rounds of each path at each scale (the naive design: at most 3), times in ms.\n"
           "median, worst: of the rounds' runs; floor: median of the program's own statements "
           "in its order through SQLite's C API,\non connections opened as the engine opens "
           "them (its triggers, functions, login checks and authorizer), each\nstatement "
           "prepared once, reading the rows the program reads (FloorStatements.h); the window's "
           "rows have the\nsame floor, so that their ratio includes the painting; ratio: median / "
           "floor; naive: median of the same\nstep through the data layer with every dataset read "
           "whole on opening; stmts: statements sent to the engine\nper run; growth: largest scale "
           "/ smallest.\n\n";
    printHeader(out, scales);
    for (const Row& row : kRows)
        printRow(out, scales, row);
    printMemory(out, scales, QStringLiteral("peak resident memory"), &ScaleFigures::peakResidentKb);
    printMemory(out, scales, QStringLiteral("  in registrations and saves"),
                &ScaleFigures::peakAtTheDeskKb);
    printMemory(out, scales, QStringLiteral("  one clerk's session"),
                &ScaleFigures::peakOfOneSessionKb);
    printMemory(out, scales, QStringLiteral("  naive design"), &ScaleFigures::peakOfNaiveKb);
    printTargets(out, scales);
    // Runs unconditionally; the function returns without printing when the PostgreSQL paths hold
    // no figures.
    printPostgresReport(out, scales);
}

void printPostgresReport(QTextStream& out, const QList<ScaleFigures>& scales)
{
    // The first scale's floor sign-in stands for the whole PostgreSQL measurement: if it has no
    // runs, nothing is printed for any scale.
    if (scales.front().at(Step::SignIn, Path::PostgresFloor).milliseconds.empty())
        return;
    out << "\n";
    printHeader(
        out, scales,
        QStringLiteral("On PostgreSQL 15 (the tests' own server on loopback, TLS), the same "
                       "database; floor: the program's own\nstatements through libpq in the "
                       "program's round trips, pipelined as its engine sends them, each "
                       "prepared once:"));
    // The rows are translated while printing, so a change to kRows reaches both engines' tables.
    for (const Row& row : kRows)
        printRow(out, scales, onPostgres(row));
    const ScaleFigures& largest = scales.back();
    out << "\nTargets on PostgreSQL at " << scaleName(largest) << ":\n";
    for (const ScaleFigures& scale : scales)
        for (const Row& row : kRows)
            if (row.step != Step::SignIn)
                printRatioTarget(out, scale, onPostgres(row));
    if (scales.size() > 1)
        for (const Row& row : kRows)
            printGrowthTarget(out, scales, onPostgres(row));
}

// Pairs the two lists by index: fresh[i] and aged[i] have to be the same scale, and fresh at least
// as long as aged. The number of years is read from the first aged entry and printed for all of
// them.
void printGrowthInTime(QTextStream& out, const QList<ScaleFigures>& fresh,
                       const QList<ScaleFigures>& aged)
{
    const int years = aged.front().years;
    out << "\nAfter " << years << " years of registers (the same rounds on each scale's database "
        << "with the audit rows, history rows\nand sign-ins of " << years
        << " years added; time: median after / median before, of the program and of its floor):\n";
    for (const ScaleFigures& scale : aged)
        out << "  " << scaleName(scale) << ": " << scale.registers << '\n';
    // Five columns of 8 characters per scale: median, floor, ratio, and the time quotients of the
    // program and of its floor. The heading literal below has the same 40 characters.
    constexpr int kAgedWidth = 5 * kNumberWidth;
    out << '\n' << QString(kLabelWidth, u' ');
    for (const ScaleFigures& scale : aged)
        out << (u' ' + scaleName(scale)).leftJustified(kAgedWidth);
    out << "  growth with X\n" << QStringLiteral("step").leftJustified(kLabelWidth);
    for (qsizetype i = 0; i < aged.size(); ++i)
        out << "  median   floor   ratio    time   floor";
    out << "  median   floor\n";
    for (const Row& row : kRows) {
        out << row.label.leftJustified(kLabelWidth);
        for (qsizetype i = 0; i < aged.size(); ++i) {
            out << milliseconds(median(aged[i], row)) << milliseconds(floorOf(aged[i], row))
                << times(ratioToFloor(aged[i], row)).rightJustified(kNumberWidth)
                << times(median(aged[i], row) / median(fresh[i], row)).rightJustified(kNumberWidth)
                << times(floorOf(aged[i], row) / floorOf(fresh[i], row))
                       .rightJustified(kNumberWidth);
        }
        // Growth with X among the aged databases alone; the fresh figures play no part in these
        // two columns.
        out << milliseconds(median(aged.back(), row) / median(aged.front(), row))
            << milliseconds(floorOf(aged.back(), row) / floorOf(aged.front(), row)) << '\n';
    }
    out << "\nTargets after " << years << " years:\n";
    for (qsizetype i = 0; i < aged.size(); ++i)
        for (const Row& row : kRows) {
            // Growth over the years is judged at every scale and for the sign-in too, whereas the
            // ratio targets below leave the sign-in out.
            const double growth = median(aged[i], row) / median(fresh[i], row);
            printTarget(out,
                        QStringLiteral("%1, %2, grows in %3 years <= %4 x")
                            .arg(targetName(row), scaleName(aged[i]))
                            .arg(years)
                            .arg(kGrowthTarget),
                        times(growth).trimmed() + QStringLiteral(" x"), growth <= kGrowthTarget);
        }
    for (const ScaleFigures& scale : aged)
        for (const Row& row : kRows)
            if (row.step != Step::SignIn)
                printRatioTarget(out, scale, row);
}
