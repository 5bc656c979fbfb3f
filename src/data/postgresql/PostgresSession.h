#pragma once

// What the files of the PostgreSQL engine share: the session, the form of libpq's results and
// parameters, and the failure of a statement. Not for use outside this folder.

#include "PostgresEngine.h"

#include "data/Error.h"

#include <QHash>
#include <QList>
#include <QString>
#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace postgresql {

// Type ids of PostgreSQL's built-in types (pg_type.oid), as the catalog fixes them.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114,
              kTimestampTz = 1184, kNumeric = 1700;
// An untyped parameter: the server takes the type its place in the statement asks for, as
// SQL Server converts a text implicitly.
constexpr Oid kUnknown = 0;

// The server's text when memory ran out for an answer.
extern const QString kOutOfMemoryText;

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

ResultHandle noResult();

// Adds the rows of one result to another of the same columns; false when memory ran out.
bool appendRows(PGresult* into, const PGresult* from);

// A statement whose rows are still arriving on the connection.
class LiveRows {
public:
    virtual ~LiveRows() = default;
    // Reads the rest of the rows into memory, so that the connection is free for another
    // statement; a failure among them is kept for the reader.
    virtual void holdRest() = 0;
};

} // namespace postgresql

// The connection and what it learnt of the catalog; shared with the cursors.
class PostgresEngine::Session {
public:
    using ResultHandle = postgresql::ResultHandle;

    // Connects with the values of a connection string and reads the session's settings, or
    // throws the sign-in's failure as the clerk can act on it.
    static std::shared_ptr<Session> connect(const ConnectionParameters& parameters);

    ~Session();

    // Frees the connection for the next statement: the rows of one still arriving are held
    // for their reader. A failure in rows that a reader dropped inside the transaction is
    // raised now, before the transaction goes on without them.
    void settle();

    // Runs one statement, its result read whole; throws with the server's text.
    ResultHandle execute(const QString& sql, const QList<Parameter>& parameters);

    ResultHandle executeBatch(const QString& sql);

    // Sends one statement whose rows are then read one by one as they arrive (libpq's
    // single-row mode); throws when it cannot be sent. Its reader calls statementEnded() once
    // its last answer is read.
    void send(const QString& sql, const QList<Parameter>& parameters);

    // The statement that send() started has given its last answer: what closes the round trip
    // of a statement prepared with it is read, and the connection is free.
    void statementEnded();

    void check(const PGresult* result);

    // The failure that a result reports; none for a result that succeeded.
    std::optional<DatabaseError> failureOf(const PGresult* result);

    // What one statement of a pipeline came to: its result, or its failure.
    struct Answer {
        ResultHandle result{nullptr, &PQclear};
        std::optional<DatabaseError> failure;
    };

    // Statements sent in one pipeline, answered in one round trip, in order, each result
    // whole. A statement after a failed one is not run and fails alike; a broken link is
    // raised at once.
    std::vector<Answer> pipeline(const QList<std::pair<QString, QList<Parameter>>>& statements);

    // How many statements the session has prepared on the server; a statement run again is
    // not prepared again.
    int statementsPrepared() const { return prepares_; }

    // The last statement sent failed because a change of its tables made its prepared form
    // stale; the session's statements are prepared anew from now on.
    bool stalePlanMet() const { return stalePlanMet_; }

    // Keeps the identity columns of the database's tables that kIdentitiesStatement read.
    void keepIdentities(const PGresult* r);

    // Whether a column of a table takes its value from an identity or a sequence; the column
    // by its number, or by its name where the number is not known (the row of a function).
    bool isIdentityColumn(Oid table, int number, const QString& name);

    bool isIdentity(Oid table, int column);

    // What the server's routine of this name is: a set-returning function's table, or a
    // procedure and the number of its output parameters.
    struct Routine {
        // The table whose rows a set-returning function hands back; 0 for any other.
        Oid table = 0;
        bool procedure = false;
        int outputs = 0;
    };
    Routine routineOf(const QString& function);

    // The number of a table's column by name; 0 when it has none of that name.
    int columnNumber(Oid table, const QString& name);

    PGconn* conn = nullptr;
    // What tells the server to drop the rest of a statement (a cancel request).
    PGcancel* cancel = nullptr;
    // A failure named the link to the server as broken.
    bool linkFailed = false;
    // The statement whose rows are still arriving; none when the connection is free.
    postgresql::LiveRows* streaming = nullptr;
    // The failure met in the rows that a reader dropped inside a transaction.
    std::optional<DatabaseError> abandonedFailure;
    qint64 rowsReceived = 0;
    // The identity columns of every table there was when the session opened, by table.
    QHash<Oid, QList<std::pair<int, QString>>> tableIdentities;
    QHash<quint64, bool> identities;
    QHash<QString, Routine> routines;
    QHash<QString, int> columnNumbers;

private:
    struct Outgoing;
    struct Prepared {
        QByteArray name;
        quint64 lastUse = 0;
    };

    // The statement as it goes: prepared already, to be prepared in the same round trip, or
    // sent as it is.
    Outgoing outgoing(const QString& sql, const QList<Parameter>& parameters,
                      QHash<QByteArray, QByteArray>& preparing);
    bool sendOutgoing(const Outgoing& statement);
    // The answer to the Parse of a statement being prepared; on success the statement is kept.
    std::optional<DatabaseError> readPrepared(const Outgoing& statement);
    void keepPrepared(const QByteArray& key, const QByteArray& name);
    // The session's statements are given up: the server's copies are deallocated later.
    void retireAll();
    void forgetAll();
    void deallocateRetired();
    // Reads up to the end of the pipeline, the answers of `commandsLeft` commands before it,
    // and leaves pipeline mode.
    void leavePipeline(int commandsLeft);
    std::vector<Answer> pipelineOnce(const QList<std::pair<QString, QList<Parameter>>>& statements);
    void noteSessionChange(const QString& sql);

    // By the statement's text and its parameters' types (the server fixes them when it
    // prepares the statement).
    QHash<QByteArray, Prepared> prepared_;
    // Names the session let go of that the server still holds; deallocated when the
    // connection is next free outside a transaction, where a failure of the deallocation
    // cannot end the clerk's transaction.
    QList<QByteArray> retired_;
    quint64 uses_ = 0;
    int names_ = 0;
    int prepares_ = 0;
    // A prepared statement met a table whose columns changed since it was prepared.
    bool stalePlanMet_ = false;
    // The statement that send() started was prepared with it in a pipeline, whose end
    // statementEnded() reads.
    bool streamInPipeline_ = false;
};
