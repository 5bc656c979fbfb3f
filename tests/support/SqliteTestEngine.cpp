/*
 * Keeps a template path and a folder for the current database, and turns one into the other by
 * copying the file. A prepare call must come before the copying freshDatabase(); the overload with
 * statements needs no template. Queries and statements go through a temporary SqliteFile on the
 * current path.
 */
#include "SqliteTestEngine.h"

#include "SqliteFile.h"
#include "data/Connection.h"

#include <QFile>
#include <QFileInfo>
#include <stdexcept>

void SqliteTestEngine::prepare(const QStringList& statements)
{
    templateFolder_.emplace();
    template_ = templateFolder_->file(fileName_);
    SqliteFile::at(template_).run(statements);
}

// The given file is itself the template, so it must stay in place until the last copy is made.
// Copies and connection strings take over its name.
void SqliteTestEngine::prepareFromFile(const QString& embeddedFile)
{
    templateFolder_.reset();
    template_ = embeddedFile;
    fileName_ = QFileInfo(embeddedFile).fileName();
}

void SqliteTestEngine::freshDatabase()
{
    // Replaces the previous folder first, since QFile::copy refuses to overwrite an existing file.
    folder_.emplace();
    if (!QFile::copy(template_, databaseFile()))
        throw std::runtime_error("the template database could not be copied");
}

void SqliteTestEngine::freshDatabase(const QStringList& statements)
{
    folder_.emplace();
    SqliteFile::at(databaseFile()).run(statements);
}

void SqliteTestEngine::discardDatabase()
{
    folder_.reset();
}

QString SqliteTestEngine::databaseFile() const
{
    return folder_ ? folder_->file(fileName_) : QString();
}

void SqliteTestEngine::address(Connection& connection, const QString& login,
                               const QString& password) const
{
    const SqliteFile file = SqliteFile::at(databaseFile());
    connection.setFileFolder(file.folder());
    QString string = file.connectionString();
    if (!login.isEmpty())
        string += ";User ID=" + login + ";Password=" + password;
    connection.setConnectionString(string);
}

void SqliteTestEngine::run(const QStringList& statements) const
{
    SqliteFile::at(databaseFile()).run(statements);
}

QList<QVariantList> SqliteTestEngine::rows(const QString& sql) const
{
    return SqliteFile::at(databaseFile()).rows(sql);
}
