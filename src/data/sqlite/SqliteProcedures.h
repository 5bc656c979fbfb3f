#pragma once

#include "data/Engine.h"
#include "data/FieldType.h"

class SqliteEngine;

#include <QDateTime>
#include <QList>
#include <functional>

// The stored procedures of the embedded engine, with the contracts of their SQL Server
// twins: the same parameters by position and the same first result set. Their statements
// run on `engine` with the procedure's rights.
Result callSqliteProcedure(SqliteEngine& engine, const QString& name,
                           const QList<Parameter>& parameters);

// "Now" for the procedures' own records (the sign-in attempts and their throttling); tests
// set their own clock, an empty one goes back to the system's.
void setSqliteProcedureClock(std::function<QDateTime()> clock);
