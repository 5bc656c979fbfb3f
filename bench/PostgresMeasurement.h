#pragma once

#include "Figures.h"

#include <QString>

// The desk's paths on PostgreSQL: the tests' own server (initdb in a temporary folder, TLS on
// loopback), loaded with the same database as the embedded engine's paths, then a warm-up
// round and `rounds` rounds of the floor through libpq, the floor with the window's lookups,
// the data layer and the main window, interleaved. Its figures go under the Postgres paths.
ScaleFigures measurePostgres(const QString& database, const QString& workFolder, double scale,
                             int rounds);
