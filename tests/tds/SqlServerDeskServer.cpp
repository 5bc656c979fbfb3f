#include "SqlServerDeskServer.h"

#include "SqliteFile.h"
#include "TdsDatabase.h"
#include "TdsTestServer.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QFile>
#include <stdexcept>

namespace {
const QString kDatabase = QStringLiteral("zem-demo");
}

SqlServerDeskServer::SqlServerDeskServer() = default;
SqlServerDeskServer::~SqlServerDeskServer() = default;

void SqlServerDeskServer::prepare(const QString& demoFile)
{
    demoFile_ = demoFile;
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
}

DeskServer::Address SqlServerDeskServer::serveFreshDemo()
{
    folder_ = std::make_unique<TestFolder>();
    if (!QFile::copy(demoFile_, databaseFile()))
        throw std::runtime_error("the demo database could not be copied");
    TdsTestServer::Options options;
    options.databaseFile = databaseFile();
    options.trace = qEnvironmentVariableIsSet("ZEM_TDS_TRACE");
    server_ = std::make_unique<TdsTestServer>(options);
    return {QStringLiteral("zem_boot"), QStringLiteral("boot-pass"), kDatabase,
            QStringLiteral("127.0.0.1,%1").arg(server_->port())};
}

void SqlServerDeskServer::discardDemo()
{
    server_.reset();
    folder_.reset();
}

QVariant SqlServerDeskServer::scalar(const QString& sql) const
{
    return SqliteFile::at(databaseFile()).scalar(sql);
}

void SqlServerDeskServer::run(const QString& sql) const
{
    SqliteFile::at(databaseFile()).run({sql});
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

QString SqlServerDeskServer::databaseFile() const
{
    return folder_->file(kDatabase + ".db");
}
