#pragma once

#include "Engine.h"
#include "Error.h"
#include "FieldType.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The one database connection: close, set the connection string, open. The connection
// string's Data Source picks the engine. Every statement of the program runs through run(),
// which counts them.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setConnectionString(const QString& connectionString);
    const QString& connectionString() const { return connectionString_; }
    // The folder in which an embedded database file is looked for.
    void setFileFolder(const QString& folder) { fileFolder_ = folder; }

    void open();
    void close();
    bool isOpen() const { return engine_ != nullptr; }

    // Makes the session read date texts as day, month, year, from its next statement on and
    // after every reconnection; once set on an opening, setting it again sends nothing.
    void setDateFormatDmy();

    // The engine of the open connection; throws when closed. The non-const one first opens
    // anew a connection that a failure lost, as the next statement would.
    const Engine& engine() const;
    const Engine& engine();

    // Runs one statement with positional parameters; throws with the engine's text on failure.
    // The result is read forward, once, into a dataset.
    Result run(const QString& sql, const QList<Parameter>& parameters = {});
    // Runs a statement that returns no rows ("SET DATEFORMAT dmy", INSERT); returns the
    // number of rows it changed where the engine tells.
    int execute(const QString& sql, const QList<Parameter>& parameters = {});
    // Calls a stored procedure; the result is its first result set.
    Result callProcedure(const QString& name, const QList<Parameter>& parameters);
    // Reads that do not depend on each other's results, in as few round trips as the engine
    // allows (Engine::runTogether); counted as one statement each.
    std::vector<Result> runTogether(const QList<Statement>& statements);
    // A write whose count matters only as "a row changed" (else it fails with `noRowText`,
    // when one is given). Inside a transaction it waits to travel with the transaction's
    // other writes and its commit, and its failure is raised when the transaction ends;
    // outside one it runs at once.
    void write(const QString& sql, const QList<Parameter>& parameters,
               const QString& noRowText = {});

    // Runs `work` as one transaction of the session: committed when it returns, rolled back
    // when it throws, whose error then goes on. A connection lost on the way takes its
    // transaction with it; nothing is rolled back on the connection that replaces it.
    // Writes of the work (write()) wait and travel with the commit, in as few round trips as
    // the engine allows; the first statement that needs an answer sends them ahead of it.
    void transaction(const std::function<void()>& work);

    // Changes with every opening of the engine, the reopening after a loss included: what was
    // read on one opening is never written through another.
    quint64 opening() const { return openings_; }
    // A failure lost the connection; the next statement opens it anew.
    bool isLost() const { return lost_; }

    // The columns of a table's primary key, as the engine reports them.
    QStringList primaryKey(const QString& table);

    // Statements sent to the engine since the program started.
    quint64 statementCount() const { return statementCount_; }

private:
    void openEngine();
    // A connection that was lost is opened anew before the next statement; the failure that
    // showed the loss says so.
    void reconnectIfLost();
    // Runs one step on the engine: counted, and a failure that lost the connection marked.
    template <typename Step> auto onEngine(Step step);
    [[noreturn]] void fail(const DatabaseError& error);
    void rollback();
    // Begins the transaction on the engine, if the work has not yet, with the writes that
    // waited: a statement is about to need its answer.
    void beginWaitingTransaction();

    // The transaction of transaction(), while its work runs.
    struct PendingTransaction {
        quint64 opening = 0;
        bool begun = false; // on the engine; else its writes wait in `writes`
        QList<Statement> writes;
    };

    QString connectionString_;
    QString fileFolder_;
    std::unique_ptr<Engine> engine_;
    quint64 statementCount_ = 0;
    quint64 openings_ = 0;
    bool lost_ = false;
    bool dateFormatDmy_ = false;
    std::optional<PendingTransaction> transaction_;
};
