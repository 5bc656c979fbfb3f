#include "PostgresOptions.h"

#include "Command.h"
#include "CommandLine.h"
#include "data/postgresql/PostgresEngine.h"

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
        throw UsageError(
            QStringLiteral("--server принимает pg:HOST или pg:HOST:PORT: %1").arg(server));
    const QString database = nonEmptyValue(parser, kDatabase);
    const QString user = nonEmptyValue(parser, kUser);
    // Without it libpq would try other passwords of its own, or none, and fail at the server.
    if (!qEnvironmentVariableIsSet("PGPASSWORD"))
        throw Error(QStringLiteral("Не задан PGPASSWORD: задайте в нём пароль %1 и повторите "
                                   "команду, например: PGPASSWORD=... zem-admin postgresql ...")
                        .arg(user));
    return {address.host, address.port, database, user, qEnvironmentVariable("PGPASSWORD")};
}
