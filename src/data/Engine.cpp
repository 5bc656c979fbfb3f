#include "Engine.h"

#include "OdbcEngine.h"
#include "PostgresEngine.h"
#include "SqliteEngine.h"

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

int Result::columnIndex(const QString& name) const
{
    for (int c = 0; c < columnCount(); ++c)
        if (column(c).name.compare(name, Qt::CaseInsensitive) == 0)
            return c;
    return -1;
}

DatabaseError connectionClosedError()
{
    return DatabaseError(
        QStringLiteral("Соединение с базой данных не открыто. Войдите в программу заново."));
}

QString bareProcedureName(const QString& name)
{
    const qsizetype semicolon = name.indexOf(u';');
    return semicolon < 0 ? name : name.left(semicolon);
}

QString quotedName(const QString& name)
{
    QString escaped = name;
    escaped.replace(u']', QLatin1String("]]"));
    return u'[' + escaped + u']';
}

QString insertStatement(const QString& table, const QStringList& columns)
{
    if (columns.isEmpty())
        return QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(quotedName(table));
    QStringList names;
    QStringList marks;
    for (const QString& c : columns) {
        names << quotedName(c);
        marks << QStringLiteral("?");
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(quotedName(table), names.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
}
