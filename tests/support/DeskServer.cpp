/*
 * Picks the desk server for an engine by its kind(). The static_casts are not checked at run time,
 * so an engine's kind must match its real class.
 */
#include "DeskServer.h"

#include "PostgresDeskServer.h"
#include "PostgresTestEngine.h"
#include "SqlServerDeskServer.h"
#include "SqlServerTestEngine.h"

std::unique_ptr<DeskServer> DeskServer::over(TestEngine& engine)
{
    switch (engine.kind()) {
    case TestEngine::Kind::SqlServer:
        return std::make_unique<SqlServerDeskServer>(static_cast<SqlServerTestEngine&>(engine));
    case TestEngine::Kind::PostgreSql:
        return std::make_unique<PostgresDeskServer>(static_cast<PostgresTestEngine&>(engine));
    case TestEngine::Kind::Sqlite:
        break;
    }
    return nullptr;
}
