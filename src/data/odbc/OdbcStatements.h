#pragma once

// The engine's own statements in SQL Server's form: the program's statements are written in
// it already, so only calls, batches and the transaction of writes are put together here.

#include "data/Engine.h"

#include <QList>
#include <QString>

namespace odbc {

// The error that a transaction of writes raises itself when a statement that must change a
// row changed none (a number of the range SQL Server leaves to applications).
constexpr int kNoRowChanged = 50117;

// The call of a procedure with positional parameters, in ODBC's escape form.
QString callStatement(const QString& name, qsizetype parameters);

// Statements as one batch, each answering with one result set: a procedure called with
// EXEC, and a query whose first rows alone are wanted cut to them, so that no rest crosses
// the link to be cancelled.
QString batchOf(const QList<Statement>& statements);

// Writes as one batch that the server runs as one transaction: XACT_ABORT rolls it back at
// any error and ends the batch, and a write that must change a row and changed none throws
// kNoRowChanged there, before the commit.
QString transactionOf(const QList<Statement>& statements);

} // namespace odbc
