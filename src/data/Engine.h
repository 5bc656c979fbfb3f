#pragma once

#include "ConnectionParameters.h"
#include "Error.h"
#include "FieldType.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <memory>

class QSqlQuery;
class QSqlError;

// What differs between the database engines ZEM 19 runs on. One class per engine; the rest
// of the program never asks which engine it talks to.
class Engine {
public:
    virtual ~Engine() = default;

    // The engine for a connection string's Data Source: "(embedded)" is the embedded engine,
    // anything else names a SQL Server.
    static std::unique_ptr<Engine> forDataSource(const QString& dataSource);

    // Opens `db` (already added with this engine's Qt driver) for the given parameters.
    // `fileFolder` is the folder against which an embedded database file is found.
    virtual void open(QSqlDatabase& db, const ConnectionParameters& parameters,
                      const QString& fileFolder) const = 0;
    virtual QString qtDriverName() const = 0;

    // Calls a stored procedure with positional parameters; the query holds its first result
    // set. `name` may carry a procedure group number ("GET_MARK_MAG;1").
    virtual QSqlQuery callProcedure(QSqlDatabase& db, const QString& name,
                                    const QList<Parameter>& parameters) const = 0;
    // The statement that makes the session read date texts as day, month, year.
    virtual QString dateFormatDmyStatement() const = 0;
    // An expression for the number of day boundaries from `fromExpression` to `toExpression`.
    virtual QString dayDifference(const QString& fromExpression,
                                  const QString& toExpression) const = 0;
    // An INSERT of the given columns (positional parameters in the same order) that also
    // returns the new row's identity as its one result column.
    virtual QString insertReturningIdentity(const QString& table, const QStringList& columns,
                                            const QString& identityColumn) const = 0;

    // The type that a result column has on this engine.
    virtual FieldType columnType(const QSqlQuery& query, int column) const = 0;
    // A value as read from the engine, brought into the client's form for `type`.
    virtual QVariant toClient(const QVariant& engineValue, FieldType type) const;
    // A parameter as the engine wants it bound; a null stays typed.
    virtual QVariant toEngine(const Parameter& parameter) const;

    // Prepares, binds and runs one forward-only statement; throws with the engine's text.
    QSqlQuery runOn(QSqlDatabase& db, const QString& sql, const QList<Parameter>& parameters) const;

    // The engine's own text for a failure.
    virtual QString errorText(const QSqlError& error) const;
    // The error to raise for a statement that failed: the engine's text and what kind of
    // refusal it was.
    DatabaseError failure(const QSqlQuery& failed) const;
    // After a failure: true when the connection can no longer be used and must be opened anew
    // (the database file was replaced, the server dropped the connection).
    virtual bool connectionLost(const QSqlDatabase& db) const = 0;

protected:
    // True when the statement was refused by a primary key or unique index that already holds
    // the value.
    virtual bool isDuplicateKey(const QSqlQuery& failed) const = 0;
};

// A procedure name without SQL Server's group number: group 1 is the procedure itself.
QString bareProcedureName(const QString& name);

// Quotes a table or column name so that reserved words ([group], [table]) work on both engines.
QString quotedName(const QString& name);
// "INSERT INTO [t] ([a], [b]) VALUES (?, ?)", or DEFAULT VALUES for no column.
QString insertStatement(const QString& table, const QStringList& columns);
