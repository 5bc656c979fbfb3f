#pragma once

#include "data/Engine.h"
#include "data/Error.h"

#include <memory>

// The embedded engine: a database file opened through SQLite's C API, with the server's date
// functions, its procedures and the logins' rights installed on each connection. A statement
// is prepared once per connection and kept for the next run of the same text.
class SqliteEngine : public Engine {
public:
    static constexpr char kDataSource[] = "(embedded)";
    // How long a statement waits on a database that another workstation has locked.
    static constexpr int kBusyTimeoutMs = 5000;

    SqliteEngine();
    ~SqliteEngine() override;

    void open(const ConnectionParameters& parameters, const QString& fileFolder) override;
    Result run(const QString& sql, const QList<Parameter>& parameters) override;
    void runBatch(const QString& sql) override;
    // The embedded engine's procedures are ours, in SqliteProcedures.
    Result callProcedure(const QString& name, const QList<Parameter>& parameters) override;
    QStringList primaryKey(const QString& table) override;
    void beginTransaction() override;
    void commit() override;
    void rollback() override;
    bool connectionLost() const override;

    QString dateFormatDmyStatement() const override;
    QString dayDifference(const QString& fromExpression,
                          const QString& toExpression) const override;
    QString insertReturningIdentity(const QString& table, const QStringList& columns,
                                    const QString& identityColumn) const override;

    // True while the connection is inside a transaction that its caller began.
    bool insideTransaction() const;
    // True when the session's login reads and changes grade records only of the sheets it has
    // the right to (SqliteReturnRights.h).
    bool limitedToRights() const;
    // A refusal by the engine's own rules, with this text: a constraint failure, as a trigger's
    // refusal is.
    DatabaseError refusal(const QString& text);

    // Statements prepared since the connection opened; one run again does not count again.
    int preparedStatements() const;
    // SQLite's extended result code of the last failure; SQLITE_OK before any.
    int lastFailureCode() const;

    // The connection, its statements and its rights; shared with the cursors, which may
    // outlive the engine.
    class Session;

private:
    std::shared_ptr<Session> session_;
};
