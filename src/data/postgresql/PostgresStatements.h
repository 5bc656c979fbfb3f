#pragma once

// The statements the program writes for SQL Server in PostgreSQL's form, and the ones the
// engine writes itself; postgresStatement (PostgresEngine.h) is the main of them.

#include <QString>

namespace postgresql {

// A name in double quotes, in lower case: the schema's names are lower case.
QString lowerQuoted(const QString& name);

// Whether a statement only reads (a SELECT): one whose rest the server may be told to drop
// once its reader has had enough, since nothing it did is lost with it.
bool isRead(const QString& sql);

// The call of a routine with its parameters by position: a function's rows, or a
// procedure's output parameters (`outputs` of them) as its one row. A procedure may commit
// inside (GET_USER does): CALL is sent alone, outside any transaction block.
QString callStatement(const QString& function, bool procedure, int outputs, qsizetype parameters);

// A query cut to its first rows, so that the rest does not cross the link.
QString firstRowsStatement(const QString& sql, int rows);

} // namespace postgresql
