#pragma once

#include "Engine.h"
#include "FieldType.h"

#include <QList>

// The stored procedures of the embedded engine, with the contracts of their SQL Server
// twins: the same parameters by position and the same first result set. Their statements
// run on `engine` with the procedure's rights.
Result callSqliteProcedure(Engine& engine, const QString& name, const QList<Parameter>& parameters);
