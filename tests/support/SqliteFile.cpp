#include "SqliteFile.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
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
    : fileName_(fileName)
{
    run(statements);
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
