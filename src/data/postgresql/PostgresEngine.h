#pragma once

#include "data/Engine.h"

#include <QByteArray>
#include <memory>
#include <vector>

// PostgreSQL over libpq. Texts travel as UTF-8 both ways, every parameter is typed, the
// connection asks for TLS, and the statements the program writes for SQL Server (positional
// "?", bracketed names) are put into PostgreSQL's form here. A query, a write or a call is
// prepared once per connection, in the round trip of its first run, and kept by its text
// for the next run.
class PostgresEngine : public Engine {
public:
    // A Data Source of this form names a PostgreSQL server: "pg:HOST" or "pg:HOST:PORT".
    static constexpr char kDataSourcePrefix[] = "pg:";
    static constexpr int kDefaultPort = 5432;
    // Seconds a sign-in waits for the server before it reports it unreachable.
    static constexpr int kConnectTimeoutSeconds = 15;
    // How long a statement waits for a lock that another workstation holds; shorter than the
    // statement timeout, so that the clerk is told what happened.
    static constexpr int kLockTimeoutMs = 5000;
    // The statements a connection keeps prepared on the server, at most: a day at the desk
    // runs a few dozen texts, and each costs the server's process its plan.
    static constexpr int kPreparedStatements = 200;

    static bool isDataSource(const QString& dataSource);
    // Why the connection values cannot reach the server intact; empty when they can.
    static QString refusalOfValues(const ConnectionParameters& parameters);
    // The TLS mode every connection asks for (libpq's sslmode), fixed when the program is built.
    static QString sslMode();

    PostgresEngine();
    ~PostgresEngine() override;

    void open(const ConnectionParameters& parameters, const QString& fileFolder) override;
    Result run(const QString& sql, const QList<Parameter>& parameters) override;
    void runBatch(const QString& sql) override;
    Result callProcedure(const QString& name, const QList<Parameter>& parameters) override;
    // Where libpq has pipeline mode.
    bool sendsTogether() const override;
    // One pipeline (libpq's pipeline mode), answered in one round trip.
    std::vector<Result> runTogether(const QList<Statement>& statements) override;
    // The transaction's start and its writes in one pipeline, then the commit.
    void runTransaction(const QList<Statement>& statements) override;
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

    // The id of the server process that serves this connection.
    int backendProcessId() const;
    // The rows the server has sent this connection, read or dropped: what a dropped result
    // cost on the link.
    qint64 rowsReceived() const;
    // Statements prepared since the connection opened; one run again does not count again.
    int preparedStatements() const;

    // The connection and what it learnt of the catalog; shared with the cursors
    // (PostgresSession.h).
    class Session;

private:
    std::shared_ptr<Session> session_;
};

// A statement written for SQL Server in PostgreSQL's form: "?" becomes $1, $2, ... and a
// bracketed name a quoted one in lower case (PostgreSQL folds unquoted names to lower case,
// so the schema's names are lower case). Literals, dollar-quoted texts and quoted names stay
// as they are. The session's date order is the engine's own statement
// (dateFormatDmyStatement), not a translation.
QString postgresStatement(const QString& sql);

// The host and port of a "pg:HOST[:PORT]" Data Source; port 0 when it is not a number.
struct PostgresAddress {
    QString host;
    int port = 0;
};
PostgresAddress postgresAddress(const QString& dataSource);

// The keys and values of a connection as libpq takes them (PQconnectdbParams): each value goes
// as a value of its own key (no connection-string expansion), so that no value can add or
// change a setting. TLS as sslMode() says, texts as UTF-8, TCP keepalives on the link.
class PostgresConnectionValues {
public:
    PostgresConnectionValues(const QString& host, int port, const QString& database,
                             const QString& user, const QString& password);
    PostgresConnectionValues(const PostgresConnectionValues&) = delete;
    PostgresConnectionValues& operator=(const PostgresConnectionValues&) = delete;
    // Null-terminated, as PQconnectdbParams reads them; valid while this object lives.
    const char* const* keys() const { return keys_.data(); }
    const char* const* values() const { return values_.data(); }

private:
    std::vector<QByteArray> texts_;
    std::vector<const char*> keys_;
    std::vector<const char*> values_;
};
