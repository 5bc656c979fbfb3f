#include "Report.h"

#include "Machine.h"

#include <algorithm>

namespace {

constexpr int kLabelWidth = 30;
constexpr int kNumberWidth = 8;
constexpr int kNarrowWidth = 6;
constexpr int kScaleWidth = 3 * kNumberWidth + 2 * kNarrowWidth;
constexpr int kTargetWidth = 60;
constexpr double kKbPerMb = 1024;

constexpr double kRatioTarget = 2;
constexpr double kGrowthTarget = 1.2;
constexpr double kReadyTargetMs = 100;
constexpr double kMemoryTargetMb = 100;

// One line of the table: a step on the paths whose runs it pools.
struct Row {
    QString label;
    Step step;
    std::vector<Path> paths;
};

const Row kSignIn{QStringLiteral("sign-in"), Step::SignIn, {Path::DataLayer, Path::Window}};
const Row kFirst{QStringLiteral("first registration"), Step::FirstRegistration, {Path::DataLayer}};
const Row kFirstWindow{
    QStringLiteral("  with window: Enter->ready"), Step::FirstRegistration, {Path::Window}};
const Row kLater{QStringLiteral("later registration"), Step::LaterRegistration, {Path::DataLayer}};
const Row kLaterWindow{
    QStringLiteral("  with window: Enter->ready"), Step::LaterRegistration, {Path::Window}};
const Row kSave{QStringLiteral("save with audit"), Step::Save, {Path::DataLayer}};
const Row kSaveWindow{QStringLiteral("  with window: Save, Yes"), Step::Save, {Path::Window}};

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

double floorOf(const ScaleFigures& scale, Step step)
{
    return scale.at(step, Path::Floor).median();
}

double ratioToFloor(const ScaleFigures& scale, const Row& row)
{
    return median(scale, row) / floorOf(scale, row.step);
}

QString milliseconds(double value, int width = kNumberWidth)
{
    const int decimals = value < 10 ? 2 : (value < 100 ? 1 : 0);
    return QString::number(value, 'f', decimals).rightJustified(width);
}

// A ratio, always apart from the column before it.
QString times(double value)
{
    return u' ' + QString::number(value, 'f', 2).rightJustified(kNarrowWidth - 1);
}

QString megabytes(qint64 kb)
{
    return kb < 0 ? QStringLiteral("n/a")
                  : QString::number(double(kb) / kKbPerMb, 'f', 1) + QStringLiteral(" MB");
}

QString scaleName(const ScaleFigures& scale)
{
    return QStringLiteral("X = %1").arg(scale.scale);
}

void printHeader(QTextStream& out, const QList<ScaleFigures>& scales)
{
    out << QString(kLabelWidth, u' ');
    for (const ScaleFigures& scale : scales)
        out << (u' ' + scaleName(scale)).leftJustified(kScaleWidth);
    out << "  growth\n" << QStringLiteral("step").leftJustified(kLabelWidth);
    for (qsizetype i = 0; i < scales.size(); ++i)
        out << "  median   worst   floor ratio stmts";
    out << "  median   floor\n";
}

void printRow(QTextStream& out, const QList<ScaleFigures>& scales, const Row& row)
{
    out << row.label.leftJustified(kLabelWidth);
    for (const ScaleFigures& scale : scales) {
        const StepFigures figures = pooled(scale, row);
        out << milliseconds(figures.median()) << milliseconds(figures.worst())
            << milliseconds(floorOf(scale, row.step)) << times(ratioToFloor(scale, row))
            << figures.statementRange().rightJustified(kNarrowWidth);
    }
    const ScaleFigures& smallest = scales.front();
    const ScaleFigures& largest = scales.back();
    out << milliseconds(median(largest, row) / median(smallest, row))
        << milliseconds(floorOf(largest, row.step) / floorOf(smallest, row.step)) << '\n';
}

void printMemory(QTextStream& out, const QList<ScaleFigures>& scales, const QString& label,
                 qint64 ScaleFigures::*kb)
{
    out << label.leftJustified(kLabelWidth);
    for (const ScaleFigures& scale : scales)
        out << megabytes(scale.*kb).rightJustified(kNumberWidth)
            << QString(kScaleWidth - kNumberWidth, u' ');
    out << '\n';
}

void printTarget(QTextStream& out, const QString& target, const QString& figure, bool met)
{
    out << "  " << target.leftJustified(kTargetWidth) << figure.rightJustified(kNumberWidth + 2)
        << "  " << (met ? "met" : "missed") << '\n';
}

void printRatioTarget(QTextStream& out, const ScaleFigures& largest, const Row& row)
{
    const double ratio = ratioToFloor(largest, row);
    printTarget(out,
                QStringLiteral("%1, data layer <= %2 x floor").arg(row.label).arg(kRatioTarget),
                times(ratio).trimmed() + QStringLiteral(" x"), ratio <= kRatioTarget);
}

void printGrowthTarget(QTextStream& out, const QList<ScaleFigures>& scales, const Row& row)
{
    const double growth = median(scales.back(), row) / median(scales.front(), row);
    printTarget(out, QStringLiteral("%1 grows <= %2 x").arg(row.label).arg(kGrowthTarget),
                times(growth).trimmed() + QStringLiteral(" x"), growth <= kGrowthTarget);
}

// The whole handler, each time: the worst of the first and the later registrations.
void printReadyTarget(QTextStream& out, const ScaleFigures& largest)
{
    const double ready =
        std::max(pooled(largest, kFirstWindow).worst(), pooled(largest, kLaterWindow).worst());
    printTarget(out,
                QStringLiteral("Enter -> record ready, worst with the window, <= %1 ms")
                    .arg(kReadyTargetMs),
                milliseconds(ready).trimmed() + QStringLiteral(" ms"), ready <= kReadyTargetMs);
}

void printMemoryTarget(QTextStream& out, const ScaleFigures& largest)
{
    const qint64 kb = largest.peakResidentKb;
    printTarget(out, QStringLiteral("peak resident memory <= %1 MB").arg(kMemoryTargetMb),
                megabytes(kb), kb >= 0 && double(kb) / kKbPerMb <= kMemoryTargetMb);
}

void printTargets(QTextStream& out, const QList<ScaleFigures>& scales)
{
    const ScaleFigures& largest = scales.back();
    out << "\nTargets at " << scaleName(largest);
    if (scales.size() > 1)
        out << ", growth from " << scaleName(scales.front());
    out << ":\n";
    printRatioTarget(out, largest, kLater);
    printRatioTarget(out, largest, kSave);
    if (scales.size() > 1) {
        printGrowthTarget(out, scales, kSignIn);
        printGrowthTarget(out, scales, kFirst);
    }
    printReadyTarget(out, largest);
    printMemoryTarget(out, largest);
}

} // namespace

void printReport(QTextStream& out, const QList<ScaleFigures>& scales, int rounds)
{
    out << "zem-bench on " << machineDescription() << '\n'
        << rounds
        << " rounds of each path at each scale, times in ms. median, worst: of the rounds' "
           "runs; floor: median of\nthe same statements through SQLite's C API, prepared once, "
           "every row read; ratio: median / floor;\nstmts: statements sent to the engine per "
           "run; growth: largest scale / smallest.\n\n";
    printHeader(out, scales);
    for (const Row& row : {kSignIn, kFirst, kFirstWindow, kLater, kLaterWindow, kSave, kSaveWindow})
        printRow(out, scales, row);
    printMemory(out, scales, QStringLiteral("peak resident memory"), &ScaleFigures::peakResidentKb);
    printMemory(out, scales, QStringLiteral("  in registrations and saves"),
                &ScaleFigures::peakAtTheDeskKb);
    printTargets(out, scales);
}
