#pragma once

#include "TestFolder.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

// A fresh embedded database file for one test, made from the statements given, and the
// connection string that reaches it from its folder.
class SqliteFile {
public:
    explicit SqliteFile(const QStringList& statements, const QString& fileName = "test.db");
    // An existing database file, to check or change from outside.
    static SqliteFile at(const QString& path);

    QString folder() const;
    QString path() const { return path_; }
    QString connectionString() const;
    // Runs statements on a connection of its own, as another workstation would.
    void run(const QStringList& statements) const;
    // Runs a file of statements, as an administrator loads a schema script.
    void runScript(const QString& scriptPath) const;
    // The first column of the first row of a query, for checking what was written.
    QVariant scalar(const QString& sql) const;
    // Every row of a query, each a list of its columns' values (null: an invalid QVariant).
    QList<QVariantList> rows(const QString& sql) const;

private:
    SqliteFile() = default;
    std::optional<TestFolder> folder_;
    QString path_;
    QString fileName_;
};
