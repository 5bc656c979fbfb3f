#include "StatementReport.h"

#include <vector>

namespace {

struct Pair {
    QString label;
    Step step;
    Path program;
    Path floor;
};

const Pair kPairs[] = {
    {QStringLiteral("sign-in (the sign-in window's button)"), Step::SignIn, Path::DataLayer,
     Path::Floor},
    {QStringLiteral("sign-in (the main window's)"), Step::SignIn, Path::Window,
     Path::FloorWithWindow},
    {QStringLiteral("first registration (data layer)"), Step::FirstRegistration, Path::DataLayer,
     Path::Floor},
    {QStringLiteral("first registration (window: Enter -> ready)"), Step::FirstRegistration,
     Path::Window, Path::FloorWithWindow},
    {QStringLiteral("later registration (data layer)"), Step::LaterRegistration, Path::DataLayer,
     Path::Floor},
    {QStringLiteral("later registration (window: Enter -> ready)"), Step::LaterRegistration,
     Path::Window, Path::FloorWithWindow},
    {QStringLiteral("save (data layer)"), Step::Save, Path::DataLayer, Path::Floor},
    {QStringLiteral("save (window: Save, Yes)"), Step::Save, Path::Window, Path::FloorWithWindow},
};

// The lines of both in order, by their longest common subsequence.
struct Line {
    char mark; // ' ' both, '-' the program's alone, '+' the floor's alone
    QString text;
};

std::vector<Line> compare(const QStringList& program, const QStringList& floor)
{
    const qsizetype n = program.size();
    const qsizetype m = floor.size();
    std::vector<std::vector<int>> common(size_t(n + 1), std::vector<int>(size_t(m + 1), 0));
    for (qsizetype i = n - 1; i >= 0; --i)
        for (qsizetype j = m - 1; j >= 0; --j)
            common[size_t(i)][size_t(j)] =
                program[i] == floor[j]
                    ? common[size_t(i + 1)][size_t(j + 1)] + 1
                    : std::max(common[size_t(i + 1)][size_t(j)], common[size_t(i)][size_t(j + 1)]);
    std::vector<Line> lines;
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && program[i] == floor[j]) {
            lines.push_back({' ', program[i++]});
            ++j;
        } else if (j < m && (i == n || common[size_t(i)][size_t(j + 1)] >=
                                           common[size_t(i + 1)][size_t(j)])) {
            lines.push_back({'+', floor[j++]});
        } else {
            lines.push_back({'-', program[i++]});
        }
    }
    return lines;
}

} // namespace

void printStatementComparison(QTextStream& out, const ScaleFigures& figures, const QString& engine)
{
    out << "Statements " << engine << " in each run of each step at X = " << figures.scale
        << ", the program's and its floor's on the same sheets; \"-\" the program's alone, "
           "\"+\" the floor's alone.\n";
    int differing = 0;
    for (const Pair& pair : kPairs) {
        const std::vector<QStringList>& program = figures.at(pair.step, pair.program).sqlite;
        const std::vector<QStringList>& floor = figures.at(pair.step, pair.floor).sqlite;
        const size_t runs = std::max(program.size(), floor.size());
        for (size_t run = 0; run < runs; ++run) {
            const QStringList mine = run < program.size() ? program[run] : QStringList();
            const QStringList its = run < floor.size() ? floor[run] : QStringList();
            const std::vector<Line> lines = compare(mine, its);
            int different = 0;
            for (const Line& line : lines)
                different += line.mark != ' ';
            differing += different != 0;
            out << '\n'
                << pair.label << (runs > 1 ? QStringLiteral(", run %1").arg(run + 1) : QString())
                << ": " << mine.size() << " statements, floor " << its.size()
                << (different ? QStringLiteral(", %1 differ").arg(different)
                              : QStringLiteral(", the same"))
                << '\n';
            for (const Line& line : lines)
                out << "  " << line.mark << ' ' << line.text << '\n';
        }
    }
    out << '\n'
        << (differing ? QStringLiteral("%1 runs differ from their floor's.").arg(differing)
                      : QStringLiteral("Every floor runs its step's statements."))
        << '\n';
}
