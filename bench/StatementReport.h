#pragma once

#include "Figures.h"

#include <QTextStream>

// The statements each run of each step of the program ran on the embedded engine beside those
// its floor ran on the same sheets, as SQLite told them: lines both ran, "- " lines the
// program's alone, "+ " the floor's alone. A floor does the program's work when none of its
// runs shows such a line.
// `engine` names where they ran ("SQLite ran", "the PostgreSQL server logged").
void printStatementComparison(QTextStream& out, const ScaleFigures& figures, const QString& engine);
