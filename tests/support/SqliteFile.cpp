/*
 * Reads and changes an embedded database file from outside the program under test. Each call opens
 * its own SQLite connection through withDatabase() and closes it before returning, so nothing but
 * the path is kept between calls. SQLite's failures become std::runtime_error, mostly with the
 * failing SQL in front of the engine's text.
 */
#include "SqliteFile.h"

#include <QFile>
#include <QFileInfo>
#include <QVariant>
#include <sqlite3.h>
#include <stdexcept>

namespace {

// Opens a private connection, runs `work` on it and closes it again.
template <typename Work> auto withDatabase(const QString& path, Work work)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The guard stands before the check of rc because SQLite usually hands back a handle even when
    // opening fails, and that one must be closed too. On a throw, the message is copied into the
    // exception before the handle closes.
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close_v2(db); }
    } closer{db};
    if (rc != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    // Waits up to 5 seconds for a lock held by another connection, such as the tested program's,
    // before giving up as busy.
    sqlite3_busy_timeout(db, 5000);
    return work(db);
}

[[noreturn]] void fail(sqlite3* db, const QString& sql)
{
    throw std::runtime_error((sql + ": " + QString::fromUtf8(sqlite3_errmsg(db))).toStdString());
}

void exec(sqlite3* db, const QString& sql)
{
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, sql);
}

} // namespace

SqliteFile::SqliteFile(const QStringList& statements, const QString& fileName)
    : folder_(std::in_place)
    , path_(folder_->file(fileName))
    , fileName_(fileName)
{
    run(statements);
}

// folder_ stays empty, so the object does not own the file's folder. The path is not checked here:
// a missing file is created when the first call opens it.
SqliteFile SqliteFile::at(const QString& path)
{
    SqliteFile file;
    file.path_ = path;
    file.fileName_ = QFileInfo(path).fileName();
    return file;
}

QString SqliteFile::folder() const
{
    return QFileInfo(path_).absolutePath();
}

QString SqliteFile::connectionString() const
{
    return QStringLiteral("Provider=SQLOLEDB.1;Data Source=(embedded);Initial Catalog=%1")
        .arg(fileName_);
}

// No transaction is added around the list: when the third statement fails, the first two stay in
// effect unless the list itself began a transaction.
void SqliteFile::run(const QStringList& statements) const
{
    withDatabase(path(), [&](sqlite3* db) {
        for (const QString& sql : statements)
            exec(db, sql);
        return 0;
    });
}

QVariant SqliteFile::scalar(const QString& sql) const
{
    const QList<QVariantList> all = rows(sql);
    return all.isEmpty() ? QVariant() : all.front().value(0);
}

QList<QVariantList> SqliteFile::rows(const QString& sql) const
{
    return withDatabase(path(), [&](sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            fail(db, sql);
        QList<QVariantList> all;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            QVariantList row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // The type is that of the stored value, not of the declared column, so one column
                // may give a qint64 in one row and a QString in the next. Blobs take the default
                // branch and are read as UTF-8.
                switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER:
                    row << QVariant::fromValue<qint64>(sqlite3_column_int64(stmt, c));
                    break;
                case SQLITE_FLOAT:
                    row << sqlite3_column_double(stmt, c);
                    break;
                case SQLITE_NULL:
                    row << QVariant();
                    break;
                default:
                    row << QString::fromUtf8(
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                        sqlite3_column_bytes(stmt, c));
                }
            }
            all << row;
        }
        sqlite3_finalize(stmt);
        // rc still holds the last step's result, so a query that breaks off midway throws instead
        // of returning the rows read so far.
        if (rc != SQLITE_DONE)
            fail(db, sql);
        return all;
    });
}

void SqliteFile::runScript(const QString& scriptPath) const
{
    QFile script(scriptPath);
    if (!script.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + scriptPath.toStdString());
    const QByteArray sql = script.readAll();
    withDatabase(path(), [&](sqlite3* db) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = scriptPath.toStdString() + ": " + message;
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
        return 0;
    });
}
