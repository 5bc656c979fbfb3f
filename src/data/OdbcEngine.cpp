#include "OdbcEngine.h"

#include "Error.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

namespace {

QString braced(const QString& value)
{
    QString escaped = value;
    escaped.replace(u'}', QLatin1String("}}"));
    return u'{' + escaped + u'}';
}

} // namespace

QString odbcConnectionString(const ConnectionParameters& parameters, const OdbcDriver& driver)
{
    QString s = QStringLiteral("DRIVER=%1;Server=%2;Database=%3;UID=%4;PWD=%5")
                    .arg(braced(driver.name), braced(parameters.dataSource()),
                         braced(parameters.initialCatalog()), braced(parameters.userId()),
                         braced(parameters.password()));
    if (!driver.attributes.isEmpty())
        s += u';' + driver.attributes;
    return s;
}

void OdbcEngine::open(QSqlDatabase& db, const ConnectionParameters& parameters,
                      const QString&) const
{
    // The login goes inside the connection string, quoted: Qt would append a password set
    // with setPassword() unquoted.
    db.setDatabaseName(odbcConnectionString(parameters, systemOdbcDriver()));
    db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(kLoginTimeoutSeconds));
    if (!db.open())
        throw DatabaseError(errorText(db.lastError()));
}

QSqlQuery OdbcEngine::callProcedure(QSqlDatabase& db, const QString& name,
                                    const QList<Parameter>& parameters) const
{
    QStringList marks;
    for (int i = 0; i < parameters.size(); ++i)
        marks << QStringLiteral("?");
    const QString call =
        QStringLiteral("{call %1(%2)}").arg(quotedName(bareProcedureName(name)), marks.join(u','));
    return runOn(db, call, parameters);
}

QString OdbcEngine::dateFormatDmyStatement() const
{
    return QStringLiteral("SET DATEFORMAT dmy");
}

QString OdbcEngine::dayDifference(const QString& fromExpression, const QString& toExpression) const
{
    return QStringLiteral("DATEDIFF(day, %1, %2)").arg(fromExpression, toExpression);
}

QString OdbcEngine::insertReturningIdentity(const QString& table, const QStringList& columns,
                                            const QString&) const
{
    // One batch, so that SCOPE_IDENTITY() sees the insert; NOCOUNT leaves the select as the
    // batch's only result.
    return QStringLiteral("SET NOCOUNT ON; ") + insertStatement(table, columns) +
           QStringLiteral("; SELECT CAST(SCOPE_IDENTITY() AS int)");
}

FieldType OdbcEngine::columnType(const QSqlQuery& query, int column) const
{
    const QSqlField field = query.record().field(column);
    switch (field.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool:
        return field.isAutoValue() ? FieldType::AutoIncrement : FieldType::Integer;
    case QMetaType::Double:
    case QMetaType::Float:
        return FieldType::Float;
    case QMetaType::QDateTime:
        return FieldType::DateTime;
    case QMetaType::QDate:
        return FieldType::Date;
    default:
        return FieldType::Text;
    }
}

bool OdbcEngine::connectionLost(const QSqlDatabase& db) const
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "SQLHANDLE") != 0)
        return true;
    const SQLHANDLE connection = *static_cast<const SQLHANDLE*>(handle.constData());
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(SQLGetConnectAttr(connection, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)))
        return false;
    return dead == SQL_CD_TRUE;
}
