#pragma once

#include "FieldType.h"

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>

class Engine;

// The stored procedures of the embedded engine, with the contracts of their SQL Server
// twins: the same parameters by position and the same first result set.
QSqlQuery callSqliteProcedure(const Engine& engine, QSqlDatabase& db, const QString& name,
                              const QList<Parameter>& parameters);
