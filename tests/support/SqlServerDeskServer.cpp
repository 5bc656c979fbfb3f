#include "SqlServerDeskServer.h"

#include "SqlServerTestEngine.h"
#include "SqliteFile.h"
#include "TdsDatabase.h"
#include "TdsTestServer.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QFileInfo>

SqlServerDeskServer::SqlServerDeskServer(SqlServerTestEngine& engine)
    : engine_(engine)
{
}

void SqlServerDeskServer::prepare(const QString& demoFile)
{
    // The demo's database passwords are random and may hold a "}", which FreeTDS cannot carry
    // in a connection string; here they are fixed, so that every run signs in alike.
    const SqliteFile demo = SqliteFile::at(demoFile);
    QStringList statements;
    for (const QVariantList& row : demo.rows(QStringLiteral("SELECT db_login FROM ZEM_USERS"))) {
        const QString login = row.value(0).toString();
        statements << QStringLiteral("UPDATE ZEM_USERS SET db_password = %1 WHERE db_login = %2")
                          .arg(literal("pw-" + login), literal(login))
                   << QStringLiteral("UPDATE zem_login SET password_hash = %1 WHERE login = %2")
                          .arg(literal(slowHash("pw-" + login)), literal(login));
    }
    demo.run(statements);
    // Its texts compare as SQL Server compares them, letter case and trailing blanks aside, so
    // that a statement relying on an exact match shows here.
    sqlserver::collateAsServer(demoFile);
    engine_.prepareFromFile(demoFile);
    // The server names its database after the file.
    database_ = QFileInfo(demoFile).completeBaseName();
}

DeskServer::Address SqlServerDeskServer::serveFreshDemo()
{
    engine_.freshDatabase();
    return {QStringLiteral("zem_boot"), QStringLiteral("boot-pass"), database_,
            QStringLiteral("127.0.0.1,%1").arg(engine_.server().port())};
}

void SqlServerDeskServer::discardDemo()
{
    engine_.discardDatabase();
}

QVariant SqlServerDeskServer::scalar(const QString& sql) const
{
    return engine_.scalar(sql);
}

void SqlServerDeskServer::run(const QString& sql) const
{
    engine_.run(sql);
}

void SqlServerDeskServer::refuseAuditRows(const QString& descriptionLike, const QString& refusal)
{
    run(QStringLiteral("CREATE TRIGGER refuse_audit_row BEFORE INSERT ON ZEM_LOG WHEN NEW.descr "
                       "LIKE %1 BEGIN SELECT RAISE(ABORT, %2); END")
            .arg(literal(descriptionLike), literal(refusal)));
}

void SqlServerDeskServer::acceptAuditRows()
{
    run(QStringLiteral("DROP TRIGGER refuse_audit_row"));
}

const TdsTestServer& SqlServerDeskServer::server() const
{
    return engine_.server();
}
