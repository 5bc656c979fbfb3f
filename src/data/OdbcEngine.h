#pragma once

#include "Engine.h"
#include "OdbcDriver.h"

// SQL Server over ODBC (FreeTDS on Linux, the system driver on Windows).
class OdbcEngine : public Engine {
public:
    // Seconds a sign-in waits for the server before it reports it unreachable.
    static constexpr int kLoginTimeoutSeconds = 15;

    void open(QSqlDatabase& db, const ConnectionParameters& parameters,
              const QString& fileFolder) const override;
    QString qtDriverName() const override { return QStringLiteral("QODBC"); }

    QSqlQuery callProcedure(QSqlDatabase& db, const QString& name,
                            const QList<Parameter>& parameters) const override;
    QString dateFormatDmyStatement() const override;
    QString dayDifference(const QString& fromExpression,
                          const QString& toExpression) const override;
    QString insertReturningIdentity(const QString& table, const QStringList& columns,
                                    const QString& identityColumn) const override;

    FieldType columnType(const QSqlQuery& query, int column) const override;
    bool connectionLost(const QSqlDatabase& db) const override;

protected:
    bool isDuplicateKey(const QSqlQuery& failed) const override;
};

// The ODBC connection string for a connection string's keys. The login and every other value
// are brace-quoted, so no value can add or change an attribute.
QString odbcConnectionString(const ConnectionParameters& parameters, const OdbcDriver& driver);
