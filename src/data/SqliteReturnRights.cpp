#include "SqliteReturnRights.h"

#include "Error.h"

#include <QByteArray>
#include <QString>
#include <sqlite3.h>

const char* const kReturnWithoutRight =
    "Возврат экзаменационного листа не записан: у вас нет права регистрировать этот лист. "
    "Попросите администратора базы данных выдать вам право на него.";

namespace {

bool tableExists(sqlite3* db, const char* table)
{
    return sqlite3_table_column_metadata(db, "main", table, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

} // namespace

void limitReturnsToRights(sqlite3* db)
{
    if (!tableExists(db, "zem_login") || !tableExists(db, "mm_user") ||
        !tableExists(db, "ZEM_USERS") || !tableExists(db, "pas_rot_ret"))
        return;
    // After the insert, so that the register's own checks (key, whole number) speak first and
    // the sheet number is the one stored. A database login is matched as zem_login matches it
    // at sign-in, whatever its letter case. The clerks are few and their rights many: each
    // clerk of the login looks up the one right by the key of mm_user, where a join would
    // read all of mm_user (19 ms against under 0.1 ms at 300 000 rights).
    char* sql = sqlite3_mprintf(
        "CREATE TEMP TRIGGER zem_return_right AFTER INSERT ON main.pas_rot_ret "
        "WHEN NOT EXISTS (SELECT 1 FROM main.ZEM_USERS u "
        "WHERE u.db_login = zem_login() COLLATE NOCASE AND EXISTS (SELECT 1 FROM main.mm_user m "
        "WHERE m.id_login = u.id_login AND m.id_mark_mag = NEW.ret)) "
        "BEGIN SELECT RAISE(ABORT, %Q); END",
        kReturnWithoutRight);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    sqlite3_free(sql);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        throw DatabaseError(text);
    }
}
