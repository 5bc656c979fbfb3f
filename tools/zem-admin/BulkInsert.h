#pragma once

#include <QByteArray>
#include <QtGlobal>

struct sqlite3;
struct sqlite3_stmt;

// One INSERT prepared once and run for many rows, straight on SQLite: the values of a row are
// bound in the order of the statement's parameters, then insert() writes it. For building
// large databases, where Qt's work per row would cost more than SQLite's.
class BulkInsert {
public:
    BulkInsert(sqlite3* db, const char* sql);
    ~BulkInsert();
    BulkInsert(const BulkInsert&) = delete;
    BulkInsert& operator=(const BulkInsert&) = delete;

    BulkInsert& integer(qint64 value);
    BulkInsert& text(const QByteArray& utf8);
    BulkInsert& null();
    // Writes the row bound so far; throws DatabaseError with SQLite's text.
    void insert();

private:
    void check(int result) const;

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    int nextParameter_ = 1;
};
