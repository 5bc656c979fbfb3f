#pragma once

#include <QString>
#include <QVariantList>

struct sqlite3;

// A database file as the administrator works on it: opened directly, outside the engine's
// logins and rights, as the owner of a SQL Server database works on it. Statements take their
// values as bound parameters; every failure is a DatabaseError in Russian, SQLite's own text
// in brackets.
// The last failure on a connection as the tool says it: what it means for the administrator
// and what to do, SQLite's own text in brackets.
QString sqliteFailure(sqlite3* db);

class AdminDatabase {
public:
    enum class Opening {
        ExistingFile, // a ZEM 19 database that must exist; it is never created
        NewFile,      // a file to build a database in
    };
    AdminDatabase(const QString& path, Opening opening);
    ~AdminDatabase();
    AdminDatabase(const AdminDatabase&) = delete;
    AdminDatabase& operator=(const AdminDatabase&) = delete;

    // Runs a statement to its end.
    void run(const QString& sql, const QVariantList& values = {});
    // The first column of the first row, or a null value when there is no row.
    QVariant scalar(const QString& sql, const QVariantList& values = {});
    // Every row of a query, each as its columns' values.
    QList<QVariantList> rows(const QString& sql, const QVariantList& values = {});
    // Runs every statement of a script, here one of the tool's resources.
    void runScript(const QString& resourcePath);
    // SQLite's own connection, for bulk work with statements of its own.
    sqlite3* handle() const { return db_; }

    // Refuses a path that names no file, or a folder, before any engine opens it.
    static void requireFile(const QString& path);

private:
    void open(const QString& path, Opening opening);
    void checkIsZemDatabase(const QString& path);

    sqlite3* db_ = nullptr;
};

// The writes of one command: all of them or, when the command fails, none.
class Transaction {
public:
    explicit Transaction(AdminDatabase& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    AdminDatabase& db_;
    bool open_ = true;
};
