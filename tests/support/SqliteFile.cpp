#include "SqliteFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <sqlite3.h>
#include <stdexcept>

namespace {

// Opens a private connection, runs `work` on it and removes it again.
template <typename Work> auto withDatabase(const QString& path, Work work)
{
    const QString name = QUuid::createUuid().toString();
    struct Remover {
        QString name;
        ~Remover() { QSqlDatabase::removeDatabase(name); }
    } remover{name};
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (!db.open())
        throw std::runtime_error(db.lastError().text().toStdString());
    return work(db);
}

} // namespace

SqliteFile::SqliteFile(const QStringList& statements, const QString& fileName)
    : folder_(std::in_place)
    , path_(folder_->file(fileName))
    , fileName_(fileName)
{
    run(statements);
}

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

void SqliteFile::run(const QStringList& statements) const
{
    withDatabase(path(), [&](QSqlDatabase& db) {
        for (const QString& sql : statements) {
            QSqlQuery q(db);
            if (!q.exec(sql))
                throw std::runtime_error((sql + ": " + q.lastError().text()).toStdString());
        }
        return 0;
    });
}

QVariant SqliteFile::scalar(const QString& sql) const
{
    return withDatabase(path(), [&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!q.exec(sql))
            throw std::runtime_error((sql + ": " + q.lastError().text()).toStdString());
        return q.next() ? q.value(0) : QVariant();
    });
}

void SqliteFile::runScript(const QString& scriptPath) const
{
    QFile script(scriptPath);
    if (!script.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + scriptPath.toStdString());
    const QByteArray sql = script.readAll();
    withDatabase(path(), [&](QSqlDatabase& db) {
        sqlite3* handle = *static_cast<sqlite3* const*>(db.driver()->handle().constData());
        char* message = nullptr;
        if (sqlite3_exec(handle, sql.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = scriptPath.toStdString() + ": " + message;
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
        return 0;
    });
}
