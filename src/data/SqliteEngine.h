#pragma once

#include "Engine.h"
#include "SqliteSecurity.h"

// The embedded engine: a database file opened through Qt's SQLite driver, with the server's
// date functions registered on each connection.
class SqliteEngine : public Engine {
public:
    static constexpr char kDataSource[] = "(embedded)";
    // How long a statement waits on a database that another workstation has locked.
    static constexpr int kBusyTimeoutMs = 5000;

    void open(QSqlDatabase& db, const ConnectionParameters& parameters,
              const QString& fileFolder) const override;
    QString qtDriverName() const override { return QStringLiteral("QSQLITE"); }

    // The embedded engine's procedures are ours, in SqliteProcedures.
    QSqlQuery callProcedure(QSqlDatabase& db, const QString& name,
                            const QList<Parameter>& parameters) const override;
    QString dateFormatDmyStatement() const override;
    QString dayDifference(const QString& fromExpression,
                          const QString& toExpression) const override;
    QString insertReturningIdentity(const QString& table, const QStringList& columns,
                                    const QString& identityColumn) const override;

    FieldType columnType(const QSqlQuery& query, int column) const override;
    QVariant toEngine(const Parameter& parameter) const override;
    QString errorText(const QSqlError& error) const override;
    bool connectionLost(const QSqlDatabase& db) const override;

protected:
    bool isDuplicateKey(const QSqlQuery& failed) const override;

private:
    // The signed-in login's rights; filled when the connection opens.
    mutable SqliteSecurity security_;
    // The database's name, for messages.
    mutable QString catalog_;
};
