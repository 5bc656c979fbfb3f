#include "SqliteEngine.h"

#include "Error.h"
#include "SqliteFunctions.h"
#include "SqliteProcedures.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QUrl>
#include <sqlite3.h>

namespace {

// The statement handle behind a query of Qt's SQLite driver, which links the same sqlite3
// library as we do.
sqlite3_stmt* statementHandle(const QSqlQuery& query)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    return *static_cast<sqlite3_stmt* const*>(handle.constData());
}

sqlite3* connectionHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

FieldType typeOfDeclaration(const QString& declared)
{
    const QString t = declared.toUpper();
    if (t.contains(QLatin1String("INT")))
        return FieldType::Integer;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("TEXT")) ||
        t.contains(QLatin1String("CLOB")))
        return FieldType::Text;
    if (t.contains(QLatin1String("DATETIME")) || t.contains(QLatin1String("TIMESTAMP")))
        return FieldType::DateTime;
    if (t.startsWith(QLatin1String("DATE")))
        return FieldType::Date;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA")) ||
        t.contains(QLatin1String("DOUB")) || t.contains(QLatin1String("NUMERIC")) ||
        t.contains(QLatin1String("DECIMAL")))
        return FieldType::Float;
    return FieldType::Text;
}

FieldType typeOfValueKind(QMetaType type)
{
    switch (type.id()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return FieldType::Integer;
    case QMetaType::Double:
        return FieldType::Float;
    default:
        return FieldType::Text;
    }
}

} // namespace

void SqliteEngine::open(QSqlDatabase& db, const ConnectionParameters& parameters,
                        const QString& fileFolder) const
{
    const QString catalog = parameters.initialCatalog();
    catalog_ = catalog;
    const QString path = QDir(fileFolder).absoluteFilePath(catalog);
    const QString refused =
        QStringLiteral("Cannot open database \"%1\" requested by the login. The login failed.")
            .arg(catalog);
    if (catalog.isEmpty() || !QFileInfo(path).isFile())
        throw DatabaseError(refused);

    // mode=rw: an embedded database is never created by opening it.
    db.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) +
                       QStringLiteral("?mode=rw"));
    db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open())
        throw DatabaseError(errorText(db.lastError()));

    sqlite3* handle = connectionHandle(db);
    if (!handle)
        throw DatabaseError(QStringLiteral("Драйвер встроенной базы данных не дал соединения с "
                                           "файлом «%1». Обратитесь к администратору.")
                                .arg(catalog));
    sqlite3_extended_result_codes(handle, 1);
    registerSqliteFunctions(handle);

    // Opening reads no page; a file that is no database shows here, not at the first query.
    QSqlQuery probe(db);
    if (!probe.exec(QStringLiteral("PRAGMA schema_version")))
        throw failure(probe);
    security_.signIn(handle, catalog, parameters.userId(), parameters.password());
}

QSqlQuery SqliteEngine::callProcedure(QSqlDatabase& db, const QString& name,
                                      const QList<Parameter>& parameters) const
{
    const QString procedure = bareProcedureName(name);
    security_.checkExecute(procedure);
    const SqliteSecurity::ProcedureScope scope(security_);
    return callSqliteProcedure(*this, db, procedure, parameters);
}

QString SqliteEngine::errorText(const QSqlError& error) const
{
    const int code = error.nativeErrorCode().toInt();
    // A refused statement fails as "not authorized"; the refusal itself names the object.
    if (code == SQLITE_AUTH && !security_.lastDenial().isEmpty())
        return security_.lastDenial();
    if (code == SQLITE_READONLY_DBMOVED)
        return QStringLiteral("Файл базы данных «%1» удалён или заменён во время работы; в него "
                              "больше ничего не записано. Когда файл вернётся на место, следующее "
                              "действие подключится к нему заново.")
            .arg(catalog_);
    if ((code & 0xFF) == SQLITE_READONLY)
        return QStringLiteral("Файл базы данных «%1» открыт только для чтения, и этот шаг не "
                              "выполнен (%2). Обратитесь к администратору: рабочему месту нужно "
                              "право записи в этот файл.")
            .arg(catalog_, Engine::errorText(error));
    if ((code & 0xFF) == SQLITE_BUSY)
        return QStringLiteral("Файл базы данных «%1» был занят другим рабочим местом дольше %2 с, "
                              "и этот шаг не выполнен. Повторите его чуть позже (%3).")
            .arg(catalog_)
            .arg(kBusyTimeoutMs / 1000)
            .arg(Engine::errorText(error));
    if ((code & 0xFF) == SQLITE_FULL)
        return QStringLiteral("Файл базы данных «%1» не удаётся записать: диск заполнен, и этот "
                              "шаг не выполнен (%2). Освободите место на диске или обратитесь к "
                              "администратору.")
            .arg(catalog_, Engine::errorText(error));
    if ((code & 0xFF) == SQLITE_IOERR)
        return QStringLiteral("Файл базы данных «%1» не удаётся записать: он защищён от записи, "
                              "или его диск заполнен или недоступен, и этот шаг не выполнен (%2). "
                              "Обратитесь к администратору.")
            .arg(catalog_, Engine::errorText(error));
    return Engine::errorText(error);
}

bool SqliteEngine::connectionLost(const QSqlDatabase& db) const
{
    sqlite3* handle = connectionHandle(db);
    if (!handle)
        return true;
    int moved = 0;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
        return true;
    // A connection that found its database read-only stays so until it is opened anew.
    return (sqlite3_extended_errcode(handle) & 0xFF) == SQLITE_READONLY;
}

bool SqliteEngine::isDuplicateKey(const QSqlQuery& failed) const
{
    const int code = failed.lastError().nativeErrorCode().toInt();
    return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
}

QString SqliteEngine::dateFormatDmyStatement() const
{
    return QStringLiteral("SELECT zem_set_dateformat('dmy')");
}

QString SqliteEngine::dayDifference(const QString& fromExpression,
                                    const QString& toExpression) const
{
    return QStringLiteral("zem_datediff_day(%1, %2)").arg(fromExpression, toExpression);
}

QString SqliteEngine::insertReturningIdentity(const QString& table, const QStringList& columns,
                                              const QString& identityColumn) const
{
    return insertStatement(table, columns) + QStringLiteral(" RETURNING ") +
           quotedName(identityColumn);
}

FieldType SqliteEngine::columnType(const QSqlQuery& query, int column) const
{
    if (sqlite3_stmt* stmt = statementHandle(query)) {
        if (const char* declared = sqlite3_column_decltype(stmt, column))
            return typeOfDeclaration(QString::fromUtf8(declared));
    }
    return typeOfValueKind(query.record().field(column).metaType());
}

QVariant SqliteEngine::toEngine(const Parameter& parameter) const
{
    const QVariant v = Engine::toEngine(parameter);
    if (v.isNull() || !isDateTimeType(parameter.type))
        return v;
    // Date-times are stored as ISO texts, which SQLite's own date functions read.
    const QDateTime dt = v.toDateTime();
    if (parameter.type == FieldType::Date)
        return dt.date().toString(Qt::ISODate);
    return dt.toString(dt.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                        : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
