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

// GET_USER's count of a login's wrong attempts within the limit's window after its latest
// "unlocked" row (?1 the login, ?2 the outcome of an attempt being checked, ?3 the window's
// start), which runs under the file's write lock: it reads the index entries of the window's
// wrong attempts and of the login's unlocks only, however many years of attempts ZEM_SIGNIN
// holds.
QString signInCountStatement();

// "Now" for the procedures' own records (the sign-in attempts and their throttling); tests
// set their own clock, an empty one goes back to the system's.
void setSqliteProcedureClock(std::function<QDateTime()> clock);
