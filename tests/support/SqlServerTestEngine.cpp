/*
 * Puts a TDS server in front of the database file that the base class makes. Each new file gets a
 * new server, and the old server goes before the base class replaces or discards the file it was
 * serving.
 */
#include "SqlServerTestEngine.h"

#include "TdsTestServer.h"
#include "data/Connection.h"

SqlServerTestEngine::SqlServerTestEngine() = default;
SqlServerTestEngine::~SqlServerTestEngine() = default;

void SqlServerTestEngine::freshDatabase()
{
    server_.reset();
    SqliteTestEngine::freshDatabase();
    serve();
}

void SqlServerTestEngine::freshDatabase(const QStringList& statements)
{
    server_.reset();
    SqliteTestEngine::freshDatabase(statements);
    serve();
}

void SqlServerTestEngine::discardDatabase()
{
    server_.reset();
    SqliteTestEngine::discardDatabase();
}

void SqlServerTestEngine::serve()
{
    TdsTestServer::Options options;
    options.databaseFile = databaseFile();
    options.trace = qEnvironmentVariableIsSet("ZEM_TDS_TRACE");
    server_ = std::make_unique<TdsTestServer>(options);
}

// Needs a current database: server_ is null until a freshDatabase() call succeeds and again after
// discardDatabase().
void SqlServerTestEngine::address(Connection& connection, const QString& login,
                                  const QString& password) const
{
    connection.setConnectionString(login.isEmpty() ? server_->connectionString()
                                                   : server_->connectionString(login, password));
}
