/*
 * Serves the demo by handing each call on to the PostgreSQL engine, which it holds by reference
 * and which must outlive it. prepare comes first, then serveFreshDemo and discardDemo around each
 * case; scalar and run work on the copy served in between.
 */
#include "PostgresDeskServer.h"

#include "PostgresDemo.h"
#include "PostgresServer.h"
#include "PostgresTestEngine.h"

PostgresDeskServer::PostgresDeskServer(PostgresTestEngine& engine)
    : engine_(engine)
{
}

QString PostgresDeskServer::unavailable() const
{
    return engine_.unavailable();
}

void PostgresDeskServer::prepare(const QString& demoFile)
{
    engine_.prepareFromFile(demoFile);
}

DeskServer::Address PostgresDeskServer::serveFreshDemo()
{
    engine_.freshDatabase();
    return {PostgresDemo::kBootstrapLogin, PostgresDemo::kBootstrapPassword, engine_.database(),
            engine_.server().dataSource()};
}

void PostgresDeskServer::discardDemo()
{
    engine_.discardDatabase();
}

QVariant PostgresDeskServer::scalar(const QString& sql) const
{
    return engine_.scalar(sql);
}

void PostgresDeskServer::run(const QString& sql) const
{
    engine_.run(sql);
}

void PostgresDeskServer::refuseAuditRows(const QString& descriptionLike, const QString& refusal)
{
    // The function comes first because the trigger names it. Its exception aborts the statement
    // that inserts the audit row. Both names are fixed, so a second refusal needs acceptAuditRows
    // in between. The refusal text must not contain $$, which would end the function's body.
    engine_.run({QStringLiteral("CREATE FUNCTION refuse_audit_row() RETURNS trigger LANGUAGE "
                                "plpgsql AS $$ BEGIN RAISE EXCEPTION USING MESSAGE = %1; END $$")
                     .arg(literal(refusal)),
                 QStringLiteral("CREATE TRIGGER refuse_audit_row BEFORE INSERT ON zem_log FOR "
                                "EACH ROW WHEN (NEW.descr LIKE %1) EXECUTE FUNCTION "
                                "refuse_audit_row()")
                     .arg(literal(descriptionLike))});
}

void PostgresDeskServer::acceptAuditRows()
{
    // The trigger goes first: PostgreSQL does not drop a function that a trigger still uses.
    engine_.run({QStringLiteral("DROP TRIGGER refuse_audit_row ON zem_log"),
                 QStringLiteral("DROP FUNCTION refuse_audit_row()")});
}
