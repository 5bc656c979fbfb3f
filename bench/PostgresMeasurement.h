#pragma once

#include "Figures.h"

#include <QString>

// The desk's paths on PostgreSQL: the tests' own server (initdb in a temporary folder, TLS on
// loopback), loaded with the same database as the embedded engine's paths, then a warm-up
// round and `rounds` rounds of the floor through libpq, the data layer and the main window,
// interleaved. Its figures go under the Postgres paths.
ScaleFigures measurePostgres(const QString& database, const QString& workFolder, double scale,
                             int rounds);

// One round of the data layer and one of the window on PostgreSQL, each beside a floor round
// of the same sheets on a copy of the database of its own, the statements recorded as the
// server logs them (log_statement); its times are not kept.
ScaleFigures comparePostgresStatements(const QString& database, const QString& workFolder,
                                       double scale);
