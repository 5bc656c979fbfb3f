/*
 * Opens a SQLite file and runs SQL on it, turning SQLite's result codes into exceptions with
 * advice for the administrator. run(), scalar() and rows() each build a Statement, which prepares
 * and binds in its constructor, is stepped for rows and is finalized at the end of the call.
 * Opening follows a fixed order: the path check, the connection, its settings, then the test that
 * the file is a ZEM database. A Transaction begins in its constructor and rolls back in its
 * destructor unless commit() succeeded, so it must not outlive the AdminDatabase it refers to.
 */
#include "AdminDatabase.h"

#include "data/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sqlite3.h>

namespace {

// Long enough to wait for a workstation that is writing to the same file.
constexpr int kBusyTimeoutMs = 5000;

QByteArray resourceText(const QString& resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        throw InputOutputError(QStringLiteral("Не удалось прочитать %1").arg(resourcePath));
    return file.readAll();
}

// Picks the SQLite storage class from the variant's type: an invalid or null variant becomes NULL,
// whole numbers and booleans a 64-bit integer, and a type not listed here is stored as the UTF-8
// of its toString(). The caller checks the returned result code.
int bind(sqlite3_stmt* stmt, int index, const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return sqlite3_bind_null(stmt, index);
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
        return sqlite3_bind_int64(stmt, index, value.toLongLong());
    case QMetaType::Double:
        return sqlite3_bind_double(stmt, index, value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // SQLITE_TRANSIENT makes SQLite take its own copy; the local byte array is gone before the
        // statement is stepped.
        return sqlite3_bind_blob(stmt, index, bytes.constData(), int(bytes.size()),
                                 SQLITE_TRANSIENT);
    }
    default: {
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text(stmt, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    }
}

QVariant columnValue(sqlite3_stmt* stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qint64>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, column);
    case SQLITE_NULL:
        return {};
    default:
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                                 sqlite3_column_bytes(stmt, column));
    }
}

// One statement, prepared, bound and finalized with its scope.
class Statement {
public:
    Statement(sqlite3* db, const QString& sql, const QVariantList& values)
        : db_(db)
    {
        const QByteArray utf8 = sql.toUtf8();
        // Only the first statement of the text is compiled, because the tail pointer is not asked
        // for. Scripts of several statements go through runScript().
        if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &stmt_, nullptr) !=
            SQLITE_OK)
            fail();
        // SQLite treats an unbound parameter as NULL, so two values for three question marks would
        // run and store a NULL unnoticed. The counts must therefore be equal.
        if (sqlite3_bind_parameter_count(stmt_) != values.size())
            throw DatabaseError(QStringLiteral("%1: %2 значений на %3 параметров")
                                    .arg(sql)
                                    .arg(values.size())
                                    .arg(sqlite3_bind_parameter_count(stmt_)));
        // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
        for (int i = 0; i < values.size(); ++i)
            if (bind(stmt_, i + 1, values[i]) != SQLITE_OK)
                fail();
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Returns true while there is a row to read and false once the statement is done; any other
    // result, a lock that outlasts the busy timeout included, throws.
    bool step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            fail();
        return rc == SQLITE_ROW;
    }
    sqlite3_stmt* handle() const { return stmt_; }

private:
    [[noreturn]] void fail() const { throw DatabaseError(sqliteFailure(db_)); }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace

QString sqliteFailure(sqlite3* db)
{
    const QString engine = QString::fromUtf8(sqlite3_errmsg(db));
    // The low byte of an extended result code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) &
    // 0xFF gives 5, SQLITE_BUSY.
    switch (sqlite3_errcode(db) & 0xFF) {
    case SQLITE_READONLY:
        return QStringLiteral("Базу данных нельзя изменить: нет права записи в её файл или "
                              "папку. Запустите команду от имени владельца файла или члена "
                              "группы с правом записи (%1).")
            .arg(engine);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QStringLiteral("База данных занята другой программой. Повторите команду, когда "
                              "рабочие места закончат запись (%1).")
            .arg(engine);
    case SQLITE_FULL:
        return QStringLiteral("На диске с базой данных нет места. Освободите место и повторите "
                              "команду (%1).")
            .arg(engine);
    case SQLITE_CANTOPEN:
        return QStringLiteral("Файл базы данных не открывается: проверьте путь и права на "
                              "файл и его папку (%1).")
            .arg(engine);
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return QStringLiteral("Файл не является базой данных ZEM 19 или повреждён (%1).")
            .arg(engine);
    default:
        return QStringLiteral("Ошибка базы данных (%1).").arg(engine);
    }
}

AdminDatabase::AdminDatabase(const QString& path, Opening opening)
{
    open(path, opening);
}

AdminDatabase::~AdminDatabase()
{
    sqlite3_close_v2(db_);
}

void AdminDatabase::open(const QString& path, Opening opening)
{
    if (opening == Opening::ExistingFile)
        requireFile(path);
    // An existing database is never created by opening it.
    const int flags = opening == Opening::ExistingFile ? SQLITE_OPEN_READWRITE
                                                       : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // SQLite expects the file name in UTF-8. Making the path absolute also keeps a name such as
    // ":memory:" an ordinary file, since SQLite gives that name its special meaning only when it
    // stands alone.
    const QByteArray file = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toUtf8();
    // SQLite leaves the handle null only when it can't allocate it; otherwise the reason for the
    // failure is read from the handle.
    if (sqlite3_open_v2(file.constData(), &db_, flags, nullptr) != SQLITE_OK)
        throw DatabaseError(
            QStringLiteral("Не удалось открыть базу данных %1. %2")
                .arg(path, db_ ? sqliteFailure(db_) : QStringLiteral("Не хватило памяти.")));
    // Set before the first statement, so that the check of an existing file also waits for a lock
    // instead of failing at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // SQLite keeps this setting per connection and ignores a change to it inside a transaction, so
    // it is made here, before a Transaction can begin.
    run(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (opening == Opening::ExistingFile)
        checkIsZemDatabase(path);
}

void AdminDatabase::requireFile(const QString& path)
{
    const QFileInfo file(path);
    // A folder is tested first to get its own message; isFile() is false for a folder and for a
    // missing path alike.
    if (file.isDir())
        throw InputOutputError(
            QStringLiteral("%1 — папка, а не файл базы данных. Укажите файл базы данных ZEM 19.")
                .arg(path));
    if (!file.isFile())
        throw InputOutputError(QStringLiteral("Файл базы данных не найден: %1. Проверьте путь; "
                                              "новую базу создаёт zem-admin demo-db.")
                                   .arg(path));
}

void AdminDatabase::checkIsZemDatabase(const QString& path)
{
    // A file of another kind, or a damaged one, fails the first read.
    QVariant found;
    try {
        found = scalar(QStringLiteral(
            "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'ZEM_USERS'"));
    } catch (const DatabaseError& error) {
        // Thrown again with the path in front, as the text made from SQLite's error need not name
        // the file.
        throw DatabaseError(QStringLiteral("%1: %2").arg(path, error.message()));
    }
    if (found.isNull())
        throw DatabaseError(
            QStringLiteral("%1 — не база данных ZEM 19: в ней нет таблицы ZEM_USERS.").arg(path));
}

void AdminDatabase::run(const QString& sql, const QVariantList& values)
{
    Statement statement(db_, sql, values);
    // Rows are discarded, but the statement still has to be stepped until it reports that it is
    // done.
    while (statement.step()) {
    }
}

QVariant AdminDatabase::scalar(const QString& sql, const QVariantList& values)
{
    Statement statement(db_, sql, values);
    // A single step is enough even for UPDATE ... RETURNING, because SQLite makes all the changes
    // before it returns the first row. A null result can mean no row or a NULL in the column.
    return statement.step() ? columnValue(statement.handle(), 0) : QVariant();
}

QList<QVariantList> AdminDatabase::rows(const QString& sql, const QVariantList& values)
{
    Statement statement(db_, sql, values);
    QList<QVariantList> out;
    while (statement.step()) {
        QVariantList row;
        for (int i = 0; i < sqlite3_column_count(statement.handle()); ++i)
            row << columnValue(statement.handle(), i);
        out << row;
    }
    return out;
}

void AdminDatabase::runScript(const QString& resourcePath)
{
    const QByteArray script = resourceText(resourcePath);
    char* message = nullptr;
    // sqlite3_exec stops at the first statement that fails, and those before it stay in effect
    // unless a surrounding transaction is rolled back.
    if (sqlite3_exec(handle(), script.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QStringLiteral("%1: ошибка в сценарии базы данных (%2)")
                                 .arg(resourcePath, QString::fromUtf8(message));
        // SQLite allocated the message, so it is released here, after its text has been copied
        // into the QString.
        sqlite3_free(message);
        throw DatabaseError(text);
    }
}

Transaction::Transaction(AdminDatabase& db)
    : db_(db)
{
    // IMMEDIATE takes the write lock at once, so that no other writer can come in between
    // this command's reads and its writes.
    db_.run(QStringLiteral("BEGIN IMMEDIATE"));
}

Transaction::~Transaction()
{
    if (!open_)
        return;
    // An exception leaving a destructor would end the program, and this one may run while the
    // command's own error is already on its way up.
    try {
        db_.run(QStringLiteral("ROLLBACK"));
    } catch (const DatabaseError&) {
        // A failed statement may have ended the transaction already; nothing is left to undo.
    }
}

void Transaction::commit()
{
    db_.run(QStringLiteral("COMMIT"));
    // Cleared only after COMMIT has succeeded. If COMMIT throws, open_ stays true and the
    // destructor rolls the writes back.
    open_ = false;
}
