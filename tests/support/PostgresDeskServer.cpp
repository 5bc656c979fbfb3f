#include "PostgresDeskServer.h"

#include "PostgresDemo.h"
#include "PostgresServer.h"

namespace {
const QString kTemplate = QStringLiteral("demo_template");
}

PostgresDeskServer::PostgresDeskServer() = default;
PostgresDeskServer::~PostgresDeskServer() = default;

QString PostgresDeskServer::unavailable() const
{
    if (PostgresServer::available())
        return {};
    return QStringLiteral("PostgreSQL 15 is not installed (scripts/setup-debian installs it)");
}

void PostgresDeskServer::prepare(const QString& demoFile)
{
    server_ = std::make_unique<PostgresServer>();
    server_->createDatabase(kTemplate);
    PostgresDemo::load(*server_, kTemplate, demoFile);
}

DeskServer::Address PostgresDeskServer::serveFreshDemo()
{
    database_ = QStringLiteral("demo_%1").arg(++databases_);
    server_->createDatabase(database_, kTemplate);
    return {PostgresDemo::kBootstrapLogin, PostgresDemo::kBootstrapPassword, database_,
            server_->dataSource()};
}

void PostgresDeskServer::discardDemo()
{
    if (!database_.isEmpty())
        server_->dropDatabase(database_);
    database_.clear();
}

QVariant PostgresDeskServer::scalar(const QString& sql) const
{
    return server_->scalar(database_, sql);
}

void PostgresDeskServer::run(const QString& sql) const
{
    server_->run(database_, {sql});
}

void PostgresDeskServer::refuseAuditRows(const QString& descriptionLike, const QString& refusal)
{
    server_->run(database_,
                 {QStringLiteral("CREATE FUNCTION refuse_audit_row() RETURNS trigger LANGUAGE "
                                 "plpgsql AS $$ BEGIN RAISE EXCEPTION USING MESSAGE = %1; END $$")
                      .arg(literal(refusal)),
                  QStringLiteral("CREATE TRIGGER refuse_audit_row BEFORE INSERT ON zem_log FOR "
                                 "EACH ROW WHEN (NEW.descr LIKE %1) EXECUTE FUNCTION "
                                 "refuse_audit_row()")
                      .arg(literal(descriptionLike))});
}

void PostgresDeskServer::acceptAuditRows()
{
    server_->run(database_, {QStringLiteral("DROP TRIGGER refuse_audit_row ON zem_log"),
                             QStringLiteral("DROP FUNCTION refuse_audit_row()")});
}
