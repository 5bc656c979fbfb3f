// The one place that names the engines: the rest of the program asks for an engine by its
// connection's Data Source and never learns which one it got.
#include "Engine.h"

#include "data/odbc/OdbcEngine.h"
#include "data/postgresql/PostgresEngine.h"
#include "data/sqlite/SqliteEngine.h"

namespace {

bool isEmbedded(const QString& dataSource)
{
    return dataSource.trimmed().compare(QLatin1String(SqliteEngine::kDataSource),
                                        Qt::CaseInsensitive) == 0;
}

} // namespace

std::unique_ptr<Engine> Engine::forDataSource(const QString& dataSource)
{
    if (isEmbedded(dataSource))
        return std::make_unique<SqliteEngine>();
    if (PostgresEngine::isDataSource(dataSource))
        return std::make_unique<PostgresEngine>();
    return std::make_unique<OdbcEngine>();
}

QString Engine::refusalOfValues(const ConnectionParameters& parameters)
{
    if (isEmbedded(parameters.dataSource()))
        return {};
    if (PostgresEngine::isDataSource(parameters.dataSource()))
        return PostgresEngine::refusalOfValues(parameters);
    return OdbcEngine::refusalOfValues(parameters);
}
