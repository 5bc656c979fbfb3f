#pragma once

#include "Figures.h"

#include <QString>

// What one measuring process does. Each runs in a process of its own, so that its peak
// memory is its own.
enum class Measurement {
    // One round of each path to warm up, then `rounds` rounds of each, interleaved so that
    // each path meets sheets of the same kind: the floors, the data layer, the window.
    Desk,
    // The naive design: the data layer with every dataset read whole on opening.
    Naive,
    // One clerk's program: one sign-in with the window, then a round's registrations and
    // saves; only its peak memory is kept.
    OneSession,
    // The window's round over the SQL Server test server, each answer delayed by 1 ms (a
    // LAN) and by 30 ms (a WAN): times, round trips and bytes per step.
    SlowLink,
    // The desk's paths on PostgreSQL, the tests' own server loaded with the same database.
    Postgres,
    // One round of each embedded path, each step's statements recorded as SQLite runs them,
    // for the comparison of the program's with the floor's; its times are not kept.
    Statements,
    // The same on PostgreSQL, the statements as the server logs them.
    PostgresStatements,
};

QString measurementName(Measurement measurement);
// Throws when the name is none of measurementName's.
Measurement measurementNamed(const QString& name);

// Measures the desk at one scale in this process, on a program folder with a fresh copy of
// the database laid out in `workFolder`.
ScaleFigures measureScale(Measurement measurement, const QString& database,
                          const QString& workFolder, double scale, int rounds);
