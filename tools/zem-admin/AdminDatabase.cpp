#include "AdminDatabase.h"

#include "data/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QUrl>
#include <sqlite3.h>

namespace {

// Long enough to wait for a workstation that is writing to the same file.
constexpr int kBusyTimeoutMs = 5000;

QString errorText(const QSqlError& error)
{
    return error.databaseText().isEmpty() ? error.text() : error.databaseText();
}

sqlite3* connectionHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        throw DatabaseError(QStringLiteral("The SQLite driver gives no connection handle."));
    return *static_cast<sqlite3* const*>(handle.constData());
}

QByteArray resourceText(const QString& resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        throw InputOutputError(QStringLiteral("Cannot read %1").arg(resourcePath));
    return file.readAll();
}

} // namespace

AdminDatabase::AdminDatabase(const QString& path, Opening opening)
    : connectionName_(QStringLiteral("zem-admin:") + path)
{
    open(path, opening);
}

AdminDatabase::~AdminDatabase()
{
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName_);
}

void AdminDatabase::open(const QString& path, Opening opening)
{
    if (opening == Opening::ExistingFile && !QFileInfo(path).isFile())
        throw InputOutputError(QStringLiteral("Database file not found: %1").arg(path));
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    // mode=rw opens an existing file only; rwc may create one.
    const QString mode =
        opening == Opening::ExistingFile ? QStringLiteral("rw") : QStringLiteral("rwc");
    db_.setDatabaseName(
        QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
        QStringLiteral("?mode=") + mode);
    db_.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db_.open())
        throw DatabaseError(
            QStringLiteral("Cannot open %1: %2").arg(path, errorText(db_.lastError())));
    run(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (opening == Opening::ExistingFile)
        checkIsZemDatabase(path);
}

void AdminDatabase::checkIsZemDatabase(const QString& path)
{
    const QVariant found = scalar(
        QStringLiteral("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'ZEM_USERS'"));
    if (found.isNull())
        throw DatabaseError(QStringLiteral("%1 is not a ZEM 19 database.").arg(path));
}

QSqlQuery AdminDatabase::run(const QString& sql, const QVariantList& values)
{
    QSqlQuery query(db_);
    if (!query.prepare(sql))
        throw DatabaseError(errorText(query.lastError()));
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec())
        throw DatabaseError(errorText(query.lastError()));
    return query;
}

QVariant AdminDatabase::scalar(const QString& sql, const QVariantList& values)
{
    QSqlQuery query = run(sql, values);
    return query.next() ? query.value(0) : QVariant();
}

sqlite3* AdminDatabase::handle() const
{
    return connectionHandle(db_);
}

void AdminDatabase::runScript(const QString& resourcePath)
{
    const QByteArray script = resourceText(resourcePath);
    char* message = nullptr;
    if (sqlite3_exec(handle(), script.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QStringLiteral("%1: %2").arg(resourcePath, QString::fromUtf8(message));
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
    try {
        db_.run(QStringLiteral("ROLLBACK"));
    } catch (const DatabaseError&) {
        // A failed statement may have ended the transaction already; nothing is left to undo.
    }
}

void Transaction::commit()
{
    db_.run(QStringLiteral("COMMIT"));
    open_ = false;
}
