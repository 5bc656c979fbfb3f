#pragma once

#include "Figures.h"

#include <QTextStream>

// The statements each step of the program ran on the embedded engine beside those its floor
// ran, as SQLite told them: lines both ran, "- " lines the program's alone, "+ " the floor's
// alone. A floor does the program's work when its steps show no such line but the ones
// named as the client's own (none are, today).
void printStatementComparison(QTextStream& out, const ScaleFigures& figures);
