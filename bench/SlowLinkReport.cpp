#include "SlowLinkReport.h"

#include <algorithm>

namespace {

constexpr int kLabelWidth = 30;
constexpr int kNumberWidth = 8;
constexpr int kTargetWidth = 62;
constexpr double kBytesPerKb = 1024;

struct Link {
    Path path;
    QString name;
    double readyTargetMs;
};
const Link kLinks[] = {{Path::LanLink, QStringLiteral("1 ms"), 100},
                       {Path::WanLink, QStringLiteral("30 ms"), 200}};

struct Row {
    QString label;
    Step step;
    // The most round trips the step may take; 0: no target.
    qint64 roundTripTarget;
};
// The save and its audit rows travel as one request, the registration in four.
const Row kRows[] = {{QStringLiteral("sign-in"), Step::SignIn, 0},
                     {QStringLiteral("first registration, window"), Step::FirstRegistration, 5},
                     {QStringLiteral("later registration, window"), Step::LaterRegistration, 5},
                     {QStringLiteral("save with audit, window"), Step::Save, 2}};

QString number(double value)
{
    const int decimals = value < 10 ? 2 : (value < 100 ? 1 : 0);
    return QString::number(value, 'f', decimals).rightJustified(kNumberWidth);
}

template <typename T> QString range(const std::vector<T>& values)
{
    if (values.empty())
        return QString(u'-').rightJustified(kNumberWidth);
    const auto [least, most] = std::minmax_element(values.begin(), values.end());
    const QString text =
        *least == *most ? QString::number(*least) : QStringLiteral("%1-%2").arg(*least).arg(*most);
    return text.rightJustified(kNumberWidth);
}

QString kilobytes(const std::vector<qint64>& bytes)
{
    if (bytes.empty())
        return QString(u'-').rightJustified(kNumberWidth);
    std::vector<qint64> sorted = bytes;
    std::sort(sorted.begin(), sorted.end());
    return number(double(sorted[sorted.size() / 2]) / kBytesPerKb);
}

void printTarget(QTextStream& out, const QString& target, const QString& figure, bool met)
{
    out << "  " << target.leftJustified(kTargetWidth) << figure.rightJustified(kNumberWidth + 2)
        << "  " << (met ? "met" : "missed") << '\n';
}

} // namespace

void printSlowLinkReport(QTextStream& out, const QList<ScaleFigures>& scales)
{
    out << "\nOver the SQL Server test server (TDS 7.4, encrypted, through FreeTDS), every answer "
           "delayed by the link's\ntime; times in ms, median and worst of the runs; trips: round "
           "trips per run; KiB: median bytes both ways.\n\n"
        << QString(kLabelWidth + 7, u' ');
    for (const ScaleFigures& scale : scales)
        out << QStringLiteral(" X = %1").arg(scale.scale).leftJustified(4 * kNumberWidth + 2);
    out << '\n' << QStringLiteral("step").leftJustified(kLabelWidth) << "   link";
    for (qsizetype i = 0; i < scales.size(); ++i)
        out << "  median   worst   trips     KiB  ";
    out << '\n';
    for (const Row& row : kRows)
        for (const Link& link : kLinks) {
            out << (link.path == Path::LanLink ? row.label : QString()).leftJustified(kLabelWidth)
                << link.name.rightJustified(7);
            for (const ScaleFigures& scale : scales) {
                const StepFigures figures = scale.at(row.step, link.path);
                out << number(figures.median()) << number(figures.worst())
                    << range(figures.roundTrips) << kilobytes(figures.bytes) << "  ";
            }
            out << '\n';
        }

    const ScaleFigures& largest = scales.back();
    out << "\nTargets of the link at X = " << largest.scale << ":\n";
    for (const Link& link : kLinks) {
        const double ready = std::max(largest.at(Step::FirstRegistration, link.path).worst(),
                                      largest.at(Step::LaterRegistration, link.path).worst());
        printTarget(out,
                    QStringLiteral("Enter -> record ready, worst, %1 link, <= %2 ms")
                        .arg(link.name)
                        .arg(link.readyTargetMs),
                    number(ready).trimmed() + QStringLiteral(" ms"), ready <= link.readyTargetMs);
    }
    for (const Row& row : kRows) {
        if (row.roundTripTarget == 0)
            continue;
        const std::vector<qint64>& trips = largest.at(row.step, Path::WanLink).roundTrips;
        const qint64 most = trips.empty() ? -1 : *std::max_element(trips.begin(), trips.end());
        printTarget(out,
                    QStringLiteral("%1, round trips <= %2").arg(row.label).arg(row.roundTripTarget),
                    QString::number(most), most >= 0 && most <= row.roundTripTarget);
    }
}
