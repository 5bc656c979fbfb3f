#pragma once

#include "ConnectionParameters.h"
#include "Error.h"
#include "FieldType.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <vector>

// Seconds a statement waits for the server before it fails, on every engine that has one.
inline constexpr int kStatementTimeoutSeconds = 7;

// A result column as the engine describes it.
struct Column {
    QString name;
    FieldType type = FieldType::Text;
    // The declared length of a text column; 0 where none is declared.
    int size = 0;
    // The driver hands dates over as text (SQL Server's legacy Windows driver does so for
    // `date`): a date field may read the column, whose texts are ISO dates.
    bool dateAsText = false;
};

// The rows of one executed statement, read forward once. The statement belongs to the engine
// and is busy until its cursor is gone.
class Cursor {
public:
    virtual ~Cursor() = default;
    // Empty for a statement that returns no rows.
    virtual const QList<Column>& columns() const = 0;
    // Moves to the next row; false after the last one. Throws with the engine's text.
    virtual bool next() = 0;
    // A value of the current row: qint64, double, QString, QDateTime, QDate or QByteArray;
    // null is an invalid QVariant.
    virtual QVariant value(int column) const = 0;
    // Rows the statement changed, where the engine tells; -1 where it does not. Not const:
    // an engine may learn the count only at the statement's end, after the rows not read yet.
    virtual qint64 rowsAffected() = 0;
};

// The result of a statement as the rest of the program holds it: a cursor, moved from hand to
// hand, released with its last holder.
class Result {
public:
    Result() = default;
    explicit Result(std::unique_ptr<Cursor> cursor)
        : cursor_(std::move(cursor))
    {
    }

    int columnCount() const { return cursor_ ? int(cursor_->columns().size()) : 0; }
    const Column& column(int index) const { return cursor_->columns().at(index); }
    // The position of a column by its name, in any case; -1 when there is none.
    int columnIndex(const QString& name) const;
    bool next() { return cursor_ && cursor_->next(); }
    QVariant value(int column) const { return cursor_ ? cursor_->value(column) : QVariant(); }
    bool isNull(int column) const { return value(column).isNull(); }
    qint64 rowsAffected() const { return cursor_ ? cursor_->rowsAffected() : -1; }
    // The cursor itself; a result without one reads as a statement without rows.
    Cursor& cursor() const;

    // A result that raises `error` when it is read: the refusal of one statement of several
    // that travelled together, raised where the caller consults that statement's result.
    static Result failed(const DatabaseError& error);
    // The rows of `result`, all read now and held, so that the engine is free for the next.
    static Result heldWhole(Result& result);

private:
    std::unique_ptr<Cursor> cursor_;
};

// One statement of several that travel to the engine together: a query with positional
// parameters, or the call of a stored procedure.
struct Statement {
    QString sql; // the procedure's name for a call
    QList<Parameter> parameters;
    bool procedure = false;
    // A query whose first rows alone are wanted: the rest need not cross the link. 0: all.
    int firstRows = 0;
    // A write that must change a row: when it changes none, the transaction fails with this
    // text. Empty: any count will do.
    QString noRowText;

    static Statement query(const QString& sql, const QList<Parameter>& parameters = {})
    {
        return {sql, parameters, false, 0, {}};
    }
    static Statement call(const QString& name, const QList<Parameter>& parameters)
    {
        return {name, parameters, true, 0, {}};
    }
};

// One connection to a database through its engine's own client library: statements with
// typed positional parameters ("?"), their results, and the dialect that differs between the
// engines. One class per engine; the rest of the program never asks which engine it talks to.
class Engine {
public:
    virtual ~Engine() = default;

    // The engine for a connection string's Data Source: "(embedded)" is the embedded engine,
    // "pg:HOST[:PORT]" a PostgreSQL server, anything else names a SQL Server.
    static std::unique_ptr<Engine> forDataSource(const QString& dataSource);
    // Why the connection values cannot reach the engine's client intact; empty when they can.
    // Checked before connecting, and by the tool that writes a settings file.
    static QString refusalOfValues(const ConnectionParameters& parameters);

    // Connects for the given parameters, or throws. `fileFolder` is the folder against which
    // an embedded database file is found.
    virtual void open(const ConnectionParameters& parameters, const QString& fileFolder) = 0;

    // Prepares, binds and runs one statement; throws with the engine's text.
    virtual Result run(const QString& sql, const QList<Parameter>& parameters) = 0;
    // Runs a statement without parameters as a batch of its own, so that a session setting in
    // it lasts for the session.
    virtual void runBatch(const QString& sql) = 0;
    // A session setting without parameters (the date format): run at once by default; an
    // engine that sends statements together may keep it to travel at the head of the next
    // batch it sends, where it costs no round trip of its own.
    virtual void runSetting(const QString& sql) { runBatch(sql); }
    // Calls a stored procedure with positional parameters; the result is its first result
    // set. `name` may carry a procedure group number ("GET_MARK_MAG;1").
    virtual Result callProcedure(const QString& name, const QList<Parameter>& parameters) = 0;
    // Whether statements sent together (runTogether) take fewer round trips than one by one.
    // Where they do not, the connection runs each only when its result is first read.
    virtual bool sendsTogether() const { return false; }
    // Reads that do not depend on each other's results, each returning one result set, in as
    // few round trips as the engine allows; their results in the same order. A statement the
    // engine refused gives a result that raises the refusal when it is read, so that the
    // caller meets each failure where it consults that result; a failure that lost the
    // connection is raised at once. By default the statements run one after another.
    virtual std::vector<Result> runTogether(const QList<Statement>& statements);
    // Writes that return no rows, as one transaction of their own, in as few round trips as
    // the engine allows: all of them or, when any fails or a statement's `noRowText` applies,
    // none, and the first failure raised. By default: begun, run one by one, committed.
    virtual void runTransaction(const QList<Statement>& statements);

    // The columns of a table's primary key.
    virtual QStringList primaryKey(const QString& table) = 0;
    // A transaction of the session: begun, then committed or rolled back; each throws with
    // the engine's text.
    virtual void beginTransaction() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // After a failure: true when the connection can no longer be used and must be opened anew
    // (the database file was replaced, the server dropped the connection).
    virtual bool connectionLost() const = 0;

    // The statement that makes the session read date texts as day, month, year.
    virtual QString dateFormatDmyStatement() const = 0;
    // An expression for the number of day boundaries from `fromExpression` to `toExpression`.
    virtual QString dayDifference(const QString& fromExpression,
                                  const QString& toExpression) const = 0;
    // An INSERT of the given columns (positional parameters in the same order) that also
    // returns the new row's identity as its one result column.
    virtual QString insertReturningIdentity(const QString& table, const QStringList& columns,
                                            const QString& identityColumn) const = 0;
};

// The failure of a statement on a connection that is not open.
DatabaseError connectionClosedError();

// A procedure name without SQL Server's group number: group 1 is the procedure itself.
QString bareProcedureName(const QString& name);

// Quotes a table or column name so that reserved words ([group], [table]) work on every engine.
QString quotedName(const QString& name);
// "INSERT INTO [t] ([a], [b]) VALUES (?, ?)", or DEFAULT VALUES for no column.
QString insertStatement(const QString& table, const QStringList& columns);
