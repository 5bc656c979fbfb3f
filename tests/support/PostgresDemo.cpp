#include "PostgresDemo.h"

#include "PostgresLoad.h"
#include "PostgresServer.h"

void PostgresDemo::load(PostgresServer& server, const QString& database, const QString& demoFile)
{
    const PostgresTarget target{QStringLiteral("127.0.0.1"), server.port(), database,
                                QLatin1String(PostgresServer::kSuperuserLogin),
                                server.superuserPassword()};
    // Known role passwords, so that a test can sign a clerk's role in by itself.
    const PostgresLoad load{kBootstrapLogin, kBootstrapPassword,
                            [](const QString& role) { return "pw-" + role; }};
    loadIntoPostgres(target, demoFile, load);
}
