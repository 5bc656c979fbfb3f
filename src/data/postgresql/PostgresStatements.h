#pragma once

// The statements the program writes for SQL Server in PostgreSQL's form, and the ones the
// engine writes itself; postgresStatement (PostgresEngine.h) is the main of them.

#include <QString>

namespace postgresql {

// A name in double quotes, in lower case: the schema's names are lower case.
QString lowerQuoted(const QString& name);

// The statement's first word in lower case, past spaces, comments and opening brackets.
QString firstWord(const QString& sql);

// Whether a statement only reads (a SELECT): one whose rest the server may be told to drop
// once its reader has had enough, since nothing it did is lost with it.
bool isRead(const QString& sql);

// Whether a statement is worth keeping prepared for the session: a query, a write or a call,
// which the server parses (and plans) before it runs. A command such as BEGIN, SET or a
// table's CREATE is sent as it is.
bool isPreparable(const QString& sql);

// What a command sent as it is does to the session's prepared statements: a setting changed
// (SET, RESET) may change what a statement's text means (the date order reads the date
// literals when the statement is parsed); DISCARD and DEALLOCATE drop them on the server.
enum class SessionChange { None, Settings, PreparedDropped };
SessionChange sessionChangeOf(const QString& sql);

// The call of a routine with its parameters by position: a function's rows, or a
// procedure's output parameters (`outputs` of them) as its one row. A procedure may commit
// inside (GET_USER does): CALL is sent alone, outside any transaction block.
QString callStatement(const QString& function, bool procedure, int outputs, qsizetype parameters);

// A query cut to its first rows, so that the rest does not cross the link.
QString firstRowsStatement(const QString& sql, int rows);

} // namespace postgresql
