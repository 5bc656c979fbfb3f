#include "TdsDatabase.h"

#include "data/Connection.h"
#include "data/Error.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <sqlite3.h>

namespace {

// The longest text SQL Server puts into one nvarchar column without (max).
constexpr int kUndeclaredTextLength = 4000;

sqlite3_stmt* statementOf(const QSqlQuery& query)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    return *static_cast<sqlite3_stmt* const*>(handle.constData());
}

// The SQL Server type of a column of db/mssql for the embedded schema's declaration.
std::optional<tds::Column> declaredColumn(const QString& name, const QString& declared)
{
    static const QRegularExpression varchar(QStringLiteral(R"(CHAR\s*\(\s*(\d+)\s*\))"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QString t = declared.toUpper();
    if (t.isEmpty())
        return std::nullopt;
    if (t.contains(QLatin1String("INT")))
        return tds::Column{name, tds::ColumnType::Int, 0};
    if (const auto m = varchar.match(t); m.hasMatch())
        return tds::Column{name, tds::ColumnType::NVarChar, m.captured(1).toInt()};
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("TEXT")))
        return tds::Column{name, tds::ColumnType::NVarChar, kUndeclaredTextLength};
    if (t.contains(QLatin1String("DATETIME")))
        return tds::Column{name, tds::ColumnType::DateTime, 0};
    if (t.startsWith(QLatin1String("DATE")))
        return tds::Column{name, tds::ColumnType::Date, 0};
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA")) ||
        t.contains(QLatin1String("DOUB")))
        return tds::Column{name, tds::ColumnType::Float, 0};
    return std::nullopt;
}

// An expression's column takes the type of its first value, as SQL Server's would have the
// type of the expression.
tds::Column valueColumn(const QString& name, const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::LongLong: {
        const qint64 v = value.toLongLong();
        return {name, v >= INT_MIN && v <= INT_MAX ? tds::ColumnType::Int : tds::ColumnType::BigInt,
                0};
    }
    case QMetaType::Double:
        return {name, tds::ColumnType::Float, 0};
    default:
        return {name, tds::ColumnType::NVarChar, kUndeclaredTextLength};
    }
}

// The result columns of the procedures as db/mssql/02-procedures.sql declares them, where the
// embedded engine's twin answers with expressions of no declared type.
const QHash<QString, QHash<QString, tds::Column>>& procedureResults()
{
    using tds::ColumnType;
    static const QHash<QString, QHash<QString, tds::Column>> all = {
        {QStringLiteral("get_user"),
         {
             {QStringLiteral("db_login"), {QStringLiteral("db_login"), ColumnType::VarChar, 128}},
             {QStringLiteral("db_password"),
              {QStringLiteral("db_password"), ColumnType::VarChar, 128}},
             {QStringLiteral("id_login"), {QStringLiteral("id_login"), ColumnType::Int, 0}},
             {QStringLiteral("pwd_change"), {QStringLiteral("pwd_change"), ColumnType::Int, 0}},
             {QStringLiteral("message"), {QStringLiteral("message"), ColumnType::NVarChar, 200}},
             {QStringLiteral("update_flag"), {QStringLiteral("update_flag"), ColumnType::Int, 0}},
         }},
    };
    return all;
}

class QueryCursor : public ResultCursor {
public:
    explicit QueryCursor(QSqlQuery query, const QHash<QString, tds::Column>& declaredResults = {})
        : query_(std::move(query))
    {
        rowsAffected_ = query_.isSelect() ? -1 : query_.numRowsAffected();
        if (!query_.isSelect())
            return;
        const QSqlRecord record = query_.record();
        haveFirst_ = query_.next();
        sqlite3_stmt* stmt = statementOf(query_);
        for (int i = 0; i < record.count(); ++i) {
            const char* declared = stmt ? sqlite3_column_decltype(stmt, i) : nullptr;
            const QHash<QString, tds::Column>& declaredResult = declaredResults;
            const QString name = record.fieldName(i);
            std::optional<tds::Column> c =
                declaredColumn(name, QString::fromUtf8(declared ? declared : ""));
            if (const auto d = declaredResult.constFind(name.toLower());
                d != declaredResult.constEnd())
                c = *d;
            columns_ << (c ? *c : valueColumn(name, haveFirst_ ? query_.value(i) : QVariant()));
        }
    }

    const QList<tds::Column>& columns() const override { return columns_; }
    qint64 rowsAffected() const override { return rowsAffected_; }

    bool next(QVariantList& row) override
    {
        if (columns_.isEmpty())
            return false;
        if (!haveFirst_ && !query_.next())
            return false;
        haveFirst_ = false;
        row.clear();
        for (int i = 0; i < columns_.size(); ++i)
            row << query_.value(i);
        return true;
    }

private:
    QSqlQuery query_;
    QList<tds::Column> columns_;
    bool haveFirst_ = false;
    qint64 rowsAffected_ = -1;
};

FieldType fieldTypeOf(tds::ColumnType type)
{
    switch (type) {
    case tds::ColumnType::Int:
    case tds::ColumnType::BigInt:
        return FieldType::Integer;
    case tds::ColumnType::Float:
        return FieldType::Float;
    case tds::ColumnType::NVarChar:
    case tds::ColumnType::VarChar:
        return FieldType::Text;
    case tds::ColumnType::Date:
        return FieldType::Date;
    case tds::ColumnType::DateTime:
    case tds::ColumnType::DateTime2:
        return FieldType::DateTime;
    }
    return FieldType::Text;
}

QList<Parameter> parametersOf(const QList<tds::TypedValue>& values)
{
    QList<Parameter> out;
    for (const tds::TypedValue& v : values)
        out << Parameter{v.value, fieldTypeOf(v.type)};
    return out;
}

QString quoted(const QString& value)
{
    QString v = value;
    v.replace(u'\'', QLatin1String("''"));
    return v;
}

// "Table.column" of SQLite's constraint message.
QStringList constraintColumns(const QString& message)
{
    const qsizetype colon = message.indexOf(u':');
    QStringList out;
    if (colon < 0)
        return out;
    for (const QString& part : message.mid(colon + 1).split(u',', Qt::SkipEmptyParts))
        out << part.trimmed();
    return out;
}

} // namespace

namespace sqlserver {

SqlServerError loginFailed(const QString& login)
{
    return {kLoginFailed, 1, 14, QStringLiteral("Login failed for user '%1'.").arg(login)};
}

SqlServerError cannotOpenDatabase(const QString& database)
{
    return {kCannotOpenDatabase, 1, 11,
            QStringLiteral("Cannot open database \"%1\" requested by the login. The login "
                           "failed.")
                .arg(database)};
}

SqlServerError refusal(int number)
{
    switch (number) {
    case 2627:
        return {number, 1, 14,
                QStringLiteral("Violation of PRIMARY KEY constraint 'PK_pas_rot_ret'. Cannot "
                               "insert duplicate key in object 'dbo.pas_rot_ret'. The duplicate "
                               "key value is (101).")};
    case 2601:
        return {number, 1, 14,
                QStringLiteral("Cannot insert duplicate key row in object 'dbo.pas_rot_ret' with "
                               "unique index 'IX_pas_rot_ret'. The duplicate key value is (101).")};
    case 547:
        return {number, 0, 16,
                QStringLiteral("The INSERT statement conflicted with the FOREIGN KEY constraint "
                               "\"FK_mark_mag_s_fio\". The conflict occurred in database "
                               "\"marks\", table \"dbo.s_fio\", column 'id_student'.")};
    case 515:
        return {number, 2, 16,
                QStringLiteral("Cannot insert the value NULL into column 'ret_date', table "
                               "'marks.dbo.pas_rot_ret'; column does not allow nulls. INSERT "
                               "fails.")};
    case kDeadlockVictim:
        return {number, 45, 13,
                QStringLiteral("Transaction (Process ID 51) was deadlocked on lock resources with "
                               "another process and has been chosen as the deadlock victim. "
                               "Rerun the transaction.")};
    case kLockTimeout:
        return {number, 51, 16, QStringLiteral("Lock request time out period exceeded.")};
    case kPermissionDenied:
        return {number, 5, 14,
                QStringLiteral("The INSERT permission was denied on the object 'pas_rot_ret', "
                               "database 'marks', schema 'dbo'.")};
    default:
        return {number, 1, 16,
                QStringLiteral("The test server refuses the statement with error %1.").arg(number)};
    }
}

} // namespace sqlserver

TdsDatabase::TdsDatabase(const QString& file, const QString& login, const QString& password)
    : connection_(std::make_unique<Connection>())
    , file_(QFileInfo(file).absoluteFilePath())
    , catalog_(QFileInfo(file).completeBaseName())
{
    const QFileInfo info(file_);
    connection_->setFileFolder(info.absolutePath());
    // The values are quoted as the connection string quotes them: a login cannot add a key.
    const auto value = [](const QString& v) {
        return u'"' + QString(v).replace(u'"', QLatin1String("\"\"")) + u'"';
    };
    connection_->setConnectionString(
        QStringLiteral("Data Source=(embedded);Initial Catalog=%1;User ID=%2;Password=%3")
            .arg(value(info.fileName()), value(login), value(password)));
    try {
        connection_->open();
    } catch (const DatabaseError& e) {
        if (e.message().startsWith(QLatin1String("Login failed")))
            throw sqlserver::loginFailed(login);
        throw SqlServerError(sqlserver::kCannotOpenDatabase, 1, 11, e.message());
    }
    // The data layer keeps its handle to itself; a statement's handle leads to it.
    const QSqlQuery probe = connection_->run(QStringLiteral("SELECT 1"));
    if (sqlite3_stmt* stmt = statementOf(probe))
        handle_ = sqlite3_db_handle(stmt);
}

TdsDatabase::~TdsDatabase() = default;

std::unique_ptr<ResultCursor> TdsDatabase::run(const QString& sql,
                                               const QList<tds::TypedValue>& parameters)
{
    try {
        return std::make_unique<QueryCursor>(connection_->run(sql, parametersOf(parameters)));
    } catch (const DatabaseError& e) {
        throw translated(e.message());
    }
}

std::unique_ptr<ResultCursor> TdsDatabase::call(const QString& procedure,
                                                const QList<tds::TypedValue>& parameters)
{
    try {
        return std::make_unique<QueryCursor>(
            connection_->callProcedure(procedure, parametersOf(parameters)),
            procedureResults().value(procedure.toLower()));
    } catch (const DatabaseError& e) {
        throw translated(e.message());
    }
}

void TdsDatabase::setDateFormat(const QString& order)
{
    run(QStringLiteral("SELECT zem_set_dateformat('%1')").arg(quoted(order)), {});
}

QStringList TdsDatabase::primaryKey(const QString& table) const
{
    sqlite3* catalog = nullptr;
    QStringList columns;
    const QByteArray path = file_.toUtf8();
    if (sqlite3_open_v2(path.constData(), &catalog, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const char* sql = "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk";
        if (sqlite3_prepare_v2(catalog, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            const QByteArray name = table.toUtf8();
            sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            while (sqlite3_step(stmt) == SQLITE_ROW)
                columns << QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(catalog);
    return columns;
}

SqlServerError TdsDatabase::translated(const QString& message) const
{
    const int code = handle_ ? sqlite3_extended_errcode(handle_) : SQLITE_ERROR;
    static const QRegularExpression noTable(QStringLiteral(R"(no such table: (?:\w+\.)?(\S+))"));
    static const QRegularExpression noColumn(QStringLiteral(R"(no such column: (\S+))"));
    static const QRegularExpression nearby(QStringLiteral(R"re(near "([^"]*)": syntax error)re"));
    if (message.contains(QLatin1String("permission was denied")))
        return {sqlserver::kPermissionDenied, 5, 14, message};
    if (message.startsWith(QLatin1String("Could not find stored procedure")))
        return {2812, 62, 16, message};
    if (message.contains(QLatin1String("too many arguments")))
        return {8144, 2, 16, message};
    const QStringList columns = constraintColumns(message);
    const QString table = columns.isEmpty() ? QString() : columns[0].section(u'.', 0, 0);
    switch (code) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
        return {2627, 1, 14,
                QStringLiteral("Violation of PRIMARY KEY constraint 'PK_%1'. Cannot insert "
                               "duplicate key in object 'dbo.%1'.")
                    .arg(table)};
    case SQLITE_CONSTRAINT_UNIQUE: {
        const QStringList key = primaryKey(table);
        if (!columns.isEmpty() && key.size() == columns.size() &&
            key.contains(columns[0].section(u'.', 1)))
            return {2627, 1, 14,
                    QStringLiteral("Violation of PRIMARY KEY constraint 'PK_%1'. Cannot insert "
                                   "duplicate key in object 'dbo.%1'.")
                        .arg(table)};
        if (table.compare(QLatin1String("ZEM_USERS"), Qt::CaseInsensitive) == 0)
            return {2627, 1, 14,
                    QStringLiteral("Violation of UNIQUE KEY constraint 'UQ_ZEM_USERS_login'. "
                                   "Cannot insert duplicate key in object 'dbo.ZEM_USERS'.")};
        return {2601, 1, 14,
                QStringLiteral("Cannot insert duplicate key row in object 'dbo.%1' with unique "
                               "index.")
                    .arg(table)};
    }
    case SQLITE_CONSTRAINT_NOTNULL:
        return {515, 2, 16,
                QStringLiteral("Cannot insert the value NULL into column '%1', table "
                               "'%2.dbo.%3'; column does not allow nulls. INSERT fails.")
                    .arg(columns.value(0).section(u'.', 1), catalog_, table)};
    case SQLITE_CONSTRAINT_FOREIGNKEY:
        return {547, 0, 16,
                QStringLiteral("The statement conflicted with a FOREIGN KEY constraint in "
                               "database \"%1\".")
                    .arg(catalog_)};
    case SQLITE_CONSTRAINT_CHECK:
        // The embedded schema checks by hand what SQL Server's int columns refuse to convert.
        if (message.contains(QLatin1String("typeof(")))
            return {245, 1, 16,
                    QStringLiteral("Conversion failed when converting a value to data type "
                                   "int.")};
        return {547, 0, 16,
                QStringLiteral("The statement conflicted with the CHECK constraint in "
                               "database \"%1\" (%2).")
                    .arg(catalog_, message)};
    default:
        break;
    }
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED)
        return {sqlserver::kLockTimeout, 51, 16,
                QStringLiteral("Lock request time out period exceeded.")};
    if (const auto m = noTable.match(message); m.hasMatch())
        return {208, 1, 16, QStringLiteral("Invalid object name '%1'.").arg(m.captured(1))};
    if (const auto m = noColumn.match(message); m.hasMatch())
        return {207, 1, 16, QStringLiteral("Invalid column name '%1'.").arg(m.captured(1))};
    if (const auto m = nearby.match(message); m.hasMatch())
        return {102, 1, 15, QStringLiteral("Incorrect syntax near '%1'.").arg(m.captured(1))};
    return {50000, 1, 16, message};
}
