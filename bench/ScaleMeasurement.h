#pragma once

#include "Figures.h"

#include <QString>

// Measures the desk at one scale in this process: lays out a program folder with a fresh copy
// of the database in `workFolder`, runs one round of each path to warm up, then `rounds`
// rounds of each, interleaved so that each path meets sheets of the same kind.
ScaleFigures measureScale(const QString& database, const QString& workFolder, double scale,
                          int rounds);
