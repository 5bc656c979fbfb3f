/*
 * Binds a row's values through chained calls, each taking the next parameter, and runs the
 * prepared statement once per insert().
 */
#include "BulkInsert.h"

#include "AdminDatabase.h"

#include "data/Error.h"

#include <sqlite3.h>

BulkInsert::BulkInsert(sqlite3* db, const char* sql)
    : db_(db)
{
    check(sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr));
}

BulkInsert::~BulkInsert()
{
    sqlite3_finalize(statement_);
}

BulkInsert& BulkInsert::integer(qint64 value)
{
    check(sqlite3_bind_int64(statement_, nextParameter_++, value));
    return *this;
}

BulkInsert& BulkInsert::text(const QByteArray& utf8)
{
    check(sqlite3_bind_text(statement_, nextParameter_++, utf8.constData(), int(utf8.size()),
                            SQLITE_TRANSIENT));
    return *this;
}

BulkInsert& BulkInsert::null()
{
    check(sqlite3_bind_null(statement_, nextParameter_++));
    return *this;
}

void BulkInsert::insert()
{
    // The next row starts again at parameter 1. sqlite3_reset() keeps the old bindings, so a
    // parameter not bound again would repeat the previous row's value.
    nextParameter_ = 1;
    check(sqlite3_step(statement_));
    sqlite3_reset(statement_);
}

void BulkInsert::check(int result) const
{
    if (result != SQLITE_OK && result != SQLITE_DONE)
        throw DatabaseError(sqliteFailure(db_));
}
