/*
 * Answers statements and procedure calls in SQL Server's terms from an SQLite file. The
 * constructor signs in through Connection; run and call convert the typed parameters and wrap the
 * Result in a QueryCursor, which describes the columns in SQL Server types and then yields the
 * rows. Engine failures pass through translated, which picks a SQL Server number, state and
 * severity from SQLite's failure code and the message text. The sqlserver functions build refusals
 * and rewrite a database's schema to a collation that ignores letter case and trailing blanks.
 * That collation must be registered before a connection to such a file opens, as the constructor
 * and runOn both do.
 */
#include "TdsDatabase.h"

#include "data/Connection.h"
#include "data/Error.h"
#include "data/sqlite/SqliteEngine.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <mutex>
#include <sqlite3.h>
#include <stdexcept>

namespace {

// The longest text SQL Server puts into one nvarchar column without (max).
constexpr int kUndeclaredTextLength = 4000;

// The SQL Server type of a column as the embedded engine describes it; an integer column
// whose first value needs more than 32 bits is a bigint, as SQL Server's expression would be.
tds::Column serverColumn(const Column& column, const QVariant& firstValue)
{
    switch (column.type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement: {
        // A NULL or absent first value converts to 0 and so gives Int; 3000000000 lies above
        // INT_MAX and gives BigInt. Later rows have no say in the type.
        const qint64 v = firstValue.toLongLong();
        return {column.name,
                v >= INT_MIN && v <= INT_MAX ? tds::ColumnType::Int : tds::ColumnType::BigInt, 0};
    }
    case FieldType::Float:
        return {column.name, tds::ColumnType::Float, 0};
    case FieldType::DateTime:
        return {column.name, tds::ColumnType::DateTime, 0};
    case FieldType::Date:
        return {column.name, tds::ColumnType::Date, 0};
    case FieldType::Text:
        // Text leaves the switch for the return below, which needs the column's declared size.
        break;
    }
    return {column.name, tds::ColumnType::NVarChar,
            column.size > 0 ? column.size : kUndeclaredTextLength};
}

// The result columns of the procedures as db/mssql/02-procedures.sql declares them, where the
// embedded engine's twin answers with expressions of no declared type.
const QHash<QString, QHash<QString, tds::Column>>& procedureResults()
{
    using tds::ColumnType;
    // Both levels of keys are in lower case, because call and QueryCursor lower the procedure's
    // and the column's name before looking them up.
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

// Adapts a Result to the cursor interface. The column types must be known before a row is handed
// out, yet an integer's type depends on the first value, so the constructor reads one row ahead
// and next gives that row out first.
class QueryCursor : public ResultCursor {
public:
    // The declared columns are consulted during construction alone, so a temporary hash may be
    // passed. A column found there keeps its declared type whatever its first value is; the others
    // go through serverColumn.
    explicit QueryCursor(Result result, const QHash<QString, tds::Column>& declaredResults = {})
        : result_(std::move(result))
    {
        // A statement without result columns has a count of changed rows instead; columns_ stays
        // empty, which is how next knows that there is nothing to fetch.
        if (result_.columnCount() == 0) {
            rowsAffected_ = result_.rowsAffected();
            return;
        }
        // Has to precede the loop, since value(i) below reads from the row this call moves to.
        // With no row, haveFirst_ stays false and integer columns are typed from an empty
        // QVariant, as Int.
        haveFirst_ = result_.next();
        for (int i = 0; i < result_.columnCount(); ++i) {
            const QString& name = result_.column(i).name;
            if (const auto d = declaredResults.constFind(name.toLower());
                d != declaredResults.constEnd())
                columns_ << *d;
            else
                columns_ << serverColumn(result_.column(i),
                                         haveFirst_ ? result_.value(i) : QVariant());
        }
    }

    const QList<tds::Column>& columns() const override { return columns_; }
    qint64 rowsAffected() const override { return rowsAffected_; }

    // Replaces the contents of row with the next row's values in column order. On false, row is
    // left as it was.
    bool next(QVariantList& row) override
    {
        if (columns_.isEmpty())
            return false;
        // While the row read ahead is pending, the short circuit keeps result_ where it is; moving
        // it here would lose the first row.
        if (!haveFirst_ && !result_.next())
            return false;
        // Cleared after the first row, so that later calls advance result_.
        haveFirst_ = false;
        row.clear();
        for (int i = 0; i < columns_.size(); ++i)
            row << result_.value(i);
        return true;
    }

private:
    Result result_;
    QList<tds::Column> columns_;
    // True while the row read by the constructor still waits to be handed out.
    bool haveFirst_ = false;
    // Stays -1 for a result that has columns.
    qint64 rowsAffected_ = -1;
};

// Narrows the wire types to the data layer's fewer kinds: Int and BigInt become Integer, and both
// date-time types become DateTime.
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
    // A type that the switch does not list is passed on as text.
    return FieldType::Text;
}

// Keeps the order of the values, since a Parameter built here carries no name, just a value and a
// type.
QList<Parameter> parametersOf(const QList<tds::TypedValue>& values)
{
    QList<Parameter> out;
    for (const tds::TypedValue& v : values)
        out << Parameter{v.value, fieldTypeOf(v.type)};
    return out;
}

// Doubles apostrophes for use inside an SQL literal; the caller writes the surrounding quotes.
// O'Neil becomes O''Neil.
QString quoted(const QString& value)
{
    QString v = value;
    v.replace(u'\'', QLatin1String("''"));
    return v;
}

// "Table.column" of SQLite's constraint message.
QStringList constraintColumns(const QString& message)
{
    // For "UNIQUE constraint failed: T.a, T.b" the part after the colon gives "T.a" and "T.b". A
    // message without a colon, such as "FOREIGN KEY constraint failed", gives an empty list.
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

// This name is written into the table definitions by withServerCollation, so it must equal the
// name that addServerCollation registers; otherwise SQLite cannot find the collation when it
// compares such a column.
const char* const kServerCollation = "Cyrillic_General_CI_AS";

namespace {

// SQLite passes a collation the text with its length in bytes and no promise of a closing zero,
// hence the explicit size. Spaces are cut from the end; tabs and leading spaces count in the
// comparison.
QString withoutTrailingBlanks(const void* text, int bytes)
{
    QString s = QString::fromUtf8(static_cast<const char*>(text), bytes);
    qsizetype end = s.size();
    while (end > 0 && s[end - 1] == u' ')
        --end;
    s.truncate(end);
    return s;
}

// Gives a negative, zero or positive result as SQLite expects. "Ab  " and "ab" compare as 0, so a
// unique index over the column treats them as duplicates.
int compareAsServer(void*, int leftBytes, const void* left, int rightBytes, const void* right)
{
    return QString::compare(withoutTrailingBlanks(left, leftBytes),
                            withoutTrailingBlanks(right, rightBytes), Qt::CaseInsensitive);
}

// Runs for a connection as it opens, because SQLite keeps collations per connection. A result
// other than SQLITE_OK makes the opening fail.
int addServerCollation(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_collation(db, kServerCollation, SQLITE_UTF8, nullptr, compareAsServer);
}

} // namespace

// Registers the entry point for the whole process, for connections opened from then on; one that
// is already open does not gain the collation. The once_flag lets several threads call this at the
// same time.
void registerServerCollation()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // SQLite calls an extension's entry point with these arguments.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&addServerCollation));
    });
}

// Turns "name VARCHAR(20) NOT NULL" into "name VARCHAR(20) COLLATE Cyrillic_General_CI_AS NOT
// NULL". Running it over its own output changes nothing, since the pattern skips a type already
// followed by COLLATE.
QString withServerCollation(const QString& schema)
{
    // The word boundary keeps NVARCHAR(20) from matching at its second letter, and the digits are
    // required, so a VARCHAR without a length stays as it is.
    static const QRegularExpression text(
        QStringLiteral(R"(\b(VARCHAR\s*\(\s*\d+\s*\))(?!\s+COLLATE\b))"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = schema;
    return out.replace(text, QStringLiteral("\\1 COLLATE ") + QLatin1String(kServerCollation));
}

namespace {

// Runs statements on a connection of its own, each to its end; throws at the first failure.
QStringList runOn(const QString& file, const QStringList& statements)
{
    // Before the opening, so that this connection knows the collation that the schema may already
    // name.
    registerServerCollation();
    sqlite3* db = nullptr;
    QStringList firstColumn;
    const QByteArray path = file.toUtf8();
    // Without SQLITE_OPEN_CREATE a missing file is a failure instead of a new empty database.
    int rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    for (const QString& sql : statements) {
        // Covers a failed opening as well as a failed statement: once rc is an error, the
        // remaining statements are skipped.
        if (rc != SQLITE_OK)
            break;
        sqlite3_stmt* stmt = nullptr;
        const QByteArray text = sql.toUtf8();
        rc = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, nullptr);
        // A row puts rc back to SQLITE_OK to keep the loop going; SQLITE_DONE or an error ends it.
        // After a failed prepare the statement is never stepped.
        while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            firstColumn << QString::fromUtf8(
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            rc = SQLITE_OK;
        }
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
        // Harmless after a failed prepare, which leaves stmt null. The connection could not be
        // closed with a statement still open.
        sqlite3_finalize(stmt);
    }
    // The message belongs to the connection, so it is copied before sqlite3_close.
    const QString failure = rc == SQLITE_OK ? QString() : QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_close(db);
    if (!failure.isEmpty())
        throw std::runtime_error("the database could not be collated as the server: " +
                                 failure.toStdString());
    return firstColumn;
}

// Adds the outer quotes too. Table definitions may hold literals of their own, such as DEFAULT
// 'x', which would otherwise end the text early.
QString quotedLiteral(const QString& text)
{
    return u'\'' + QString(text).replace(u'\'', QLatin1String("''")) + u'\'';
}

} // namespace

// Rewrites the stored table definitions in place, rebuilds the indexes and checks the result;
// throws std::runtime_error if a step fails. The rows themselves are not changed. SQLite refuses
// to update sqlite_schema unless writable_schema is on, so that statement comes first.
void collateAsServer(const QString& databaseFile)
{
    QStringList statements{QStringLiteral("PRAGMA writable_schema = ON")};
    const QStringList tables = runOn(
        databaseFile, {QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                                      "sql LIKE '%VARCHAR%' ORDER BY name")});
    // The same filter and order as for the names above, so that definitions[i] belongs to
    // tables[i].
    const QStringList definitions = runOn(
        databaseFile, {QStringLiteral("SELECT sql FROM sqlite_schema WHERE type = 'table' AND "
                                      "sql LIKE '%VARCHAR%' ORDER BY name")});
    for (qsizetype i = 0; i < tables.size(); ++i)
        statements << QStringLiteral("UPDATE sqlite_schema SET sql = %1 WHERE type = 'table' AND "
                                     "name = %2")
                          .arg(quotedLiteral(withServerCollation(definitions[i])),
                               quotedLiteral(tables[i]));
    // Editing sqlite_schema directly does not tell SQLite that the schema has changed. Raising the
    // version, say from 41 to 42, makes other connections read it again.
    const QString version = runOn(databaseFile, {QStringLiteral("PRAGMA schema_version")}).value(0);
    statements << QStringLiteral("PRAGMA schema_version = %1").arg(version.toLongLong() + 1)
               << QStringLiteral("PRAGMA writable_schema = OFF");
    // One call for the whole list, because writable_schema holds for a single connection and runOn
    // opens a new one each time.
    runOn(databaseFile, statements);
    // The index entries were sorted under the old comparison, and lookups would miss rows until
    // they are sorted again. The new connection reads the changed definitions. Values in a unique
    // index that now compare as equal, such as "Ann" and "ANN", make this step throw.
    runOn(databaseFile, {QStringLiteral("REINDEX")});
    // A sound database answers with the single row "ok"; problems come as rows of text, which the
    // exception carries.
    const QStringList check = runOn(databaseFile, {QStringLiteral("PRAGMA integrity_check")});
    if (check != QStringList{QStringLiteral("ok")})
        throw std::runtime_error("the database collated as the server is not whole: " +
                                 check.join(u' ').toStdString());
}

SqlServerError loginFailed(const QString& login)
{
    return {kLoginFailed, 1, 14, QStringLiteral("Login failed for user '%1'.").arg(login)};
}

// Shares its opening words with loginFailed; the number and the reason tell the two apart.
SqlServerError accountDisabled(const QString& login)
{
    return {
        kAccountDisabled, 1, 14,
        QStringLiteral("Login failed for user '%1'. Reason: The account is disabled.").arg(login)};
}

SqlServerError cannotOpenDatabase(const QString& database)
{
    return {kCannotOpenDatabase, 1, 11,
            QStringLiteral("Cannot open database \"%1\" requested by the login. The login "
                           "failed.")
                .arg(database)};
}

// The names and key values in these texts are fixed samples, whatever statement is being refused.
// A number without a case of its own still gives an error, with state 1 and severity 16.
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

// Opens the connection at once, so an object that exists has signed in; a refusal leaves as
// SqlServerError. The catalog is the file name without its last suffix: zem-demo.db gives
// zem-demo.
TdsDatabase::TdsDatabase(const QString& file, const QString& login, const QString& password)
    : connection_(std::make_unique<Connection>())
    , file_(QFileInfo(file).absoluteFilePath())
    , catalog_(QFileInfo(file).completeBaseName())
{
    sqlserver::registerServerCollation();
    const QFileInfo info(file_);
    // The connection string names the file without its path, so the folder is set before open.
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
        // Tested ahead of the general case, because the text for a disabled account can begin with
        // "Login failed" as well.
        if (e.message().endsWith(QLatin1String("Reason: The account is disabled.")))
            throw sqlserver::accountDisabled(login);
        if (e.message().startsWith(QLatin1String("Login failed")))
            throw sqlserver::loginFailed(login);
        // Other failures to open count as a database that cannot be opened, with the engine's own
        // text.
        throw SqlServerError(sqlserver::kCannotOpenDatabase, 1, 11, e.message());
    }
}

TdsDatabase::~TdsDatabase() = default;

// The cursor is built inside the try because its constructor already reads the first row: a
// DatabaseError from that step is translated like one from the statement itself.
std::unique_ptr<ResultCursor> TdsDatabase::run(const QString& sql,
                                               const QList<tds::TypedValue>& parameters)
{
    try {
        return std::make_unique<QueryCursor>(connection_->run(sql, parametersOf(parameters)));
    } catch (const DatabaseError& e) {
        throw translated(e.engineText());
    }
}

// Works as run does, but passes on the declared columns of the procedure. For a procedure not in
// procedureResults, value gives an empty hash and the types are derived from the result.
std::unique_ptr<ResultCursor> TdsDatabase::call(const QString& procedure,
                                                const QList<tds::TypedValue>& parameters)
{
    try {
        return std::make_unique<QueryCursor>(
            connection_->callProcedure(procedure, parametersOf(parameters)),
            procedureResults().value(procedure.toLower()));
    } catch (const DatabaseError& e) {
        throw translated(e.engineText());
    }
}

void TdsDatabase::rollBackTransaction()
{
    try {
        connection_->execute(QStringLiteral("ROLLBACK"));
    } catch (const DatabaseError&) {
        // No transaction was open.
    }
}

// The setting is made by calling an SQL function in a SELECT. The returned cursor can be dropped
// unread, since its constructor has already stepped to the row and so evaluated the function.
void TdsDatabase::setDateFormat(const QString& order)
{
    run(QStringLiteral("SELECT zem_set_dateformat('%1')").arg(quoted(order)), {});
}

// Gives the key's columns in key order, or an empty list when the file cannot be opened or the
// table is unknown or has no primary key. It reads through a connection of its own and leaves
// connection_ untouched.
QStringList TdsDatabase::primaryKey(const QString& table) const
{
    sqlite3* catalog = nullptr;
    QStringList columns;
    const QByteArray path = file_.toUtf8();
    if (sqlite3_open_v2(path.constData(), &catalog, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // In table_info, pk is 0 for a column outside the key and otherwise its position in it,
        // counted from 1.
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
    // Also needed after a failed opening, for which SQLite usually still hands out a handle.
    sqlite3_close(catalog);
    return columns;
}

// Tries the known message texts first, then SQLite's failure code, then the syntax and name
// patterns; what is left becomes error 50000 with the message as it stands. The order matters,
// since the first match decides.
SqlServerError TdsDatabase::translated(const QString& embeddedMessage) const
{
    // The embedded engine names its database by the file; SQL Server by the database's name.
    QString message = embeddedMessage;
    message.replace(QStringLiteral("database '%1'").arg(QFileInfo(file_).fileName()),
                    QStringLiteral("database '%1'").arg(catalog_));
    const auto* engine =
        connection_->isOpen() ? dynamic_cast<const SqliteEngine*>(&connection_->engine()) : nullptr;
    // With no SQLite engine to ask, the general code matches none of the cases below, so the
    // message text alone decides.
    const int code = engine ? engine->lastFailureCode() : SQLITE_ERROR;
    // The optional group drops a schema prefix: "no such table: main.marks" captures "marks".
    static const QRegularExpression noTable(QStringLiteral(R"(no such table: (?:\w+\.)?(\S+))"));
    static const QRegularExpression noColumn(QStringLiteral(R"(no such column: (\S+))"));
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string; hence the re delimiter.
    static const QRegularExpression nearby(QStringLiteral(R"re(near "([^"]*)": syntax error)re"));
    if (message.contains(QLatin1String("permission was denied")))
        return {sqlserver::kPermissionDenied, 5, 14, message};
    if (message.startsWith(QLatin1String("Cannot update identity column")))
        return {8102, 1, 16, message};
    if (message.startsWith(QLatin1String("Could not find stored procedure")))
        return {2812, 62, 16, message};
    if (message.contains(QLatin1String("too many arguments")))
        return {8144, 2, 16, message};
    const QStringList columns = constraintColumns(message);
    // "ZEM_USERS.db_login" gives "ZEM_USERS". It is empty when the message names no column.
    const QString table = columns.isEmpty() ? QString() : columns[0].section(u'.', 0, 0);
    switch (code) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
        return {2627, 1, 14,
                QStringLiteral("Violation of PRIMARY KEY constraint 'PK_%1'. Cannot insert "
                               "duplicate key in object 'dbo.%1'.")
                    .arg(table)};
    case SQLITE_CONSTRAINT_UNIQUE: {
        // SQLite can report a repeated primary key under the unique code too. It is taken for one
        // when the message names as many columns as the key has and the first of them belongs to
        // it: with key (id), "T.id" gives 2627, while "T.code" goes on to the cases below.
        const QStringList key = primaryKey(table);
        if (!columns.isEmpty() && key.size() == columns.size() &&
            key.contains(columns[0].section(u'.', 1)))
            return {2627, 1, 14,
                    QStringLiteral("Violation of PRIMARY KEY constraint 'PK_%1'. Cannot insert "
                                   "duplicate key in object 'dbo.%1'.")
                        .arg(table)};
        // Separates a unique constraint, error 2627, from a plain unique index, error 2601; the
        // remaining tables get the latter.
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
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xFF is 5, SQLITE_BUSY.
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED)
        return {sqlserver::kLockTimeout, 51, 16,
                QStringLiteral("Lock request time out period exceeded.")};
    if (const auto m = noTable.match(message); m.hasMatch())
        return {208, 1, 16, QStringLiteral("Invalid object name '%1'.").arg(m.captured(1))};
    if (const auto m = noColumn.match(message); m.hasMatch())
        return {207, 1, 16, QStringLiteral("Invalid column name '%1'.").arg(m.captured(1))};
    if (const auto m = nearby.match(message); m.hasMatch())
        return {102, 1, 15, QStringLiteral("Incorrect syntax near '%1'.").arg(m.captured(1))};
    // A refusal of the engine's own rules: a trigger's RAISE, or a procedure's refusal.
    SqlServerError raised(50000, 1, 16, message);
    // SQLite gives this code when a trigger executes RAISE(ABORT, ...). A procedure's refusal
    // under another code leaves the flag false.
    raised.raisedInTrigger = code == SQLITE_CONSTRAINT_TRIGGER;
    return raised;
}
