#include "OdbcEngine.h"

#include "Error.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

namespace {

// More records than a refusal of one statement brings.
constexpr SQLSMALLINT kMostDiagnosticRecords = 32;
// SQL Server's errors for a second equal value: of a primary key or unique constraint, and of
// a unique index.
constexpr SQLINTEGER kDuplicateKeyInConstraint = 2627;
constexpr SQLINTEGER kDuplicateKeyInIndex = 2601;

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

bool OdbcEngine::isDuplicateKey(const QSqlQuery& failed) const
{
    // Qt's driver keeps the native number of the last diagnostic record only, and SQL Server
    // follows the refusal with the notice 3621 that the statement was ended: the statement's
    // records are read here.
    const QVariant handle = failed.result() ? failed.result()->handle() : QVariant();
    if (handle.metaType() != QMetaType::fromType<SQLHANDLE>())
        return false;
    const SQLHANDLE statement = *static_cast<const SQLHANDLE*>(handle.constData());
    if (!statement)
        return false;
    for (SQLSMALLINT record = 1; record <= kMostDiagnosticRecords; ++record) {
        SQLTCHAR state[SQL_SQLSTATE_SIZE + 1];
        SQLINTEGER native = 0;
        SQLSMALLINT messageLength = 0;
        // The message is not wanted: a record without room for it still tells its number.
        if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, statement, record, state, &native,
                                         nullptr, 0, &messageLength)))
            return false;
        if (native == kDuplicateKeyInConstraint || native == kDuplicateKeyInIndex)
            return true;
    }
    return false;
}

bool OdbcEngine::connectionLost(const QSqlDatabase& db) const
{
    const QVariant handle = db.driver()->handle();
    // Qt's ODBC driver hands out its connection handle typed by what SQLHANDLE stands for.
    if (handle.metaType() != QMetaType::fromType<SQLHANDLE>())
        return true;
    const SQLHANDLE connection = *static_cast<const SQLHANDLE*>(handle.constData());
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(SQLGetConnectAttr(connection, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)))
        return false;
    return dead == SQL_CD_TRUE;
}
