#include "PostgresOptions.h"

#include "Command.h"
#include "CommandLine.h"
#include "data/PostgresEngine.h"

namespace {

const QString kServer = QStringLiteral("server");
const QString kDatabase = QStringLiteral("database");
const QString kUser = QStringLiteral("user");

} // namespace

void addPostgresOptions(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(kServer, QString(), QStringLiteral("pg:HOST[:PORT]")));
    parser.addOption(QCommandLineOption(kDatabase, QString(), QStringLiteral("DB")));
    parser.addOption(QCommandLineOption(kUser, QString(), QStringLiteral("DBA")));
}

PostgresTarget postgresTarget(const QCommandLineParser& parser)
{
    const QString server = nonEmptyValue(parser, kServer);
    const PostgresAddress address = postgresAddress(server);
    if (!server.startsWith(QLatin1String(PostgresEngine::kDataSourcePrefix)) ||
        address.host.isEmpty() || address.port <= 0)
        throw UsageError(QStringLiteral("--server takes pg:HOST or pg:HOST:PORT: %1").arg(server));
    return {address.host, address.port, nonEmptyValue(parser, kDatabase),
            nonEmptyValue(parser, kUser), qEnvironmentVariable("PGPASSWORD")};
}
