#pragma once

#include <QStringList>

// The statements that SQLite runs on every connection this process opens once the trace is
// installed, as the engine itself tells them (sqlite3_trace_v2): the program's, the floor's,
// and a trigger's, which shows as "-- TRIGGER name". Their text as prepared, parameters
// unbound, so that two runs of one step read alike. Recording costs time: only the bench's
// statement comparison turns it on, never a timed run.
void installStatementTrace();
void recordStatements(bool on);
// What was recorded since the last call, in order.
QStringList takeStatements();
