#pragma once

#include "OdbcDriver.h"
#include "data/Engine.h"

#include <memory>

// SQL Server over the ODBC API (unixODBC and FreeTDS on Linux, the system's driver manager on
// Windows), wide-character calls throughout: texts travel as UTF-16 both ways.
class OdbcEngine : public Engine {
public:
    // Seconds a sign-in waits for the server before it reports it unreachable.
    static constexpr int kLoginTimeoutSeconds = 15;
    // How long a statement waits for a lock that another workstation holds before SQL Server
    // gives it up with error 1222; shorter than the statement timeout, so that the clerk is
    // told what happened.
    static constexpr int kLockTimeoutMs = 5000;

    OdbcEngine();
    ~OdbcEngine() override;

    void open(const ConnectionParameters& parameters, const QString& fileFolder) override;
    Result run(const QString& sql, const QList<Parameter>& parameters) override;
    void runBatch(const QString& sql) override;
    // Kept, with the session statements, until the next batch carries them.
    void runSetting(const QString& sql) override;
    Result callProcedure(const QString& name, const QList<Parameter>& parameters) override;
    bool sendsTogether() const override { return true; }
    // One batch, its result sets read in turn.
    std::vector<Result> runTogether(const QList<Statement>& statements) override;
    // One batch that begins and commits the transaction on the server.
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

    // Why a connection value cannot reach this system's driver intact; empty when all can.
    static QString refusalOfValues(const ConnectionParameters& parameters);
    // The session settings that every connection starts with. They travel at the head of the
    // session's first batch, not in round trips of their own (see pendingSettings_).
    static QStringList sessionStatements();

    // The connection and its handles; shared with the cursors, which may outlive the engine
    // (OdbcSession.h).
    class Session;

private:
    // The settings not yet sent for good, as one text to head a batch; empty when none wait.
    QString pendingSettingsText() const;
    // After a batch that carried the pending settings: a batch without parameters runs as a
    // batch of the session, and its settings last for the session; one with parameters runs
    // through sp_executesql, whose settings last only for that call, and a refused one may
    // not have run them: then (`keepPending`) they travel again with the next batch.
    void sentWith(bool keepPending);
    Result executeDirect(const QString& sql, const QList<Parameter>& parameters);

    std::shared_ptr<Session> session_;
    // Session settings waiting for the next batch: the session statements after the login,
    // and the date format. The sign-in's first batch under the clerk's login carries them, so
    // that they cost no round trip; a statement that cannot carry them (a prepared statement)
    // sends them first.
    QStringList pendingSettings_;
};

// The ODBC connection string for a connection string's keys. The login and every other value
// are brace-quoted, so no value can add or change an attribute.
// The server goes as "Server=" with the data source, or as the attribute given.
QString odbcConnectionString(const ConnectionParameters& parameters, const OdbcDriver& driver,
                             const QString& serverAttribute = {});

// Lets the connections of this process go without asking for encryption: only the test of
// the SQL Server test server's unencrypted session calls it; the program never does.
void allowUnencryptedSqlServerForTests(bool allowed);
