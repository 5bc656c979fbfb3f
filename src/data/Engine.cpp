#include "Engine.h"

#include "OdbcEngine.h"
#include "SqliteEngine.h"

#include "Error.h"

#include <QSqlError>
#include <QSqlQuery>

std::unique_ptr<Engine> Engine::forDataSource(const QString& dataSource)
{
    if (dataSource.trimmed().compare(QLatin1String(SqliteEngine::kDataSource),
                                     Qt::CaseInsensitive) == 0)
        return std::make_unique<SqliteEngine>();
    return std::make_unique<OdbcEngine>();
}

QVariant Engine::toClient(const QVariant& engineValue, FieldType type) const
{
    return normalizedValue(engineValue, type);
}

QVariant Engine::toEngine(const Parameter& parameter) const
{
    if (!parameter.value.isValid() || parameter.value.isNull()) {
        switch (parameter.type) {
        case FieldType::Integer:
        case FieldType::AutoIncrement:
            return QVariant(QMetaType::fromType<int>());
        case FieldType::Float:
            return QVariant(QMetaType::fromType<double>());
        case FieldType::Text:
            return QVariant(QMetaType::fromType<QString>());
        case FieldType::DateTime:
        case FieldType::Date:
            return QVariant(QMetaType::fromType<QDateTime>());
        }
    }
    const QVariant v = normalizedValue(parameter.value, parameter.type);
    if (isIntegerType(parameter.type) && v.toLongLong() >= INT_MIN && v.toLongLong() <= INT_MAX)
        return v.toInt();
    return v;
}

QSqlQuery Engine::runOn(QSqlDatabase& db, const QString& sql,
                        const QList<Parameter>& parameters) const
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throw failure(query);
    for (int i = 0; i < parameters.size(); ++i)
        query.bindValue(i, toEngine(parameters[i]));
    if (!query.exec())
        throw failure(query);
    return query;
}

QString bareProcedureName(const QString& name)
{
    const qsizetype semicolon = name.indexOf(u';');
    return semicolon < 0 ? name : name.left(semicolon);
}

QString Engine::errorText(const QSqlError& error) const
{
    const QString text = error.databaseText().trimmed();
    return text.isEmpty() ? error.driverText().trimmed() : text;
}

DatabaseError Engine::failure(const QSqlQuery& failed) const
{
    return DatabaseError(errorText(failed.lastError()), isDuplicateKey(failed)
                                                            ? DatabaseError::Cause::DuplicateKey
                                                            : DatabaseError::Cause::Other);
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
