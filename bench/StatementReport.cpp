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

void printStatementComparison(QTextStream& out, const ScaleFigures& figures)
{
    out << "Statements SQLite ran in each step's first run at X = " << figures.scale
        << ": the program's and its floor's; \"-\" the program's alone, \"+\" the floor's alone.\n";
    int differing = 0;
    for (const Pair& pair : kPairs) {
        const QStringList program = figures.at(pair.step, pair.program).sqlite;
        const QStringList floor = figures.at(pair.step, pair.floor).sqlite;
        const std::vector<Line> lines = compare(program, floor);
        int different = 0;
        for (const Line& line : lines)
            different += line.mark != ' ';
        differing += different != 0;
        out << '\n'
            << pair.label << ": " << program.size() << " statements, floor " << floor.size()
            << (different ? QStringLiteral(", %1 differ").arg(different)
                          : QStringLiteral(", the same"))
            << '\n';
        for (const Line& line : lines)
            out << "  " << line.mark << ' ' << line.text << '\n';
    }
    out << '\n'
        << (differing ? QStringLiteral("%1 steps differ from their floor.").arg(differing)
                      : QStringLiteral("Every floor runs its step's statements."))
        << '\n';
}
