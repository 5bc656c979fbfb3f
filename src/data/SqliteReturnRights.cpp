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
    // at sign-in, whatever its letter case.
    char* sql =
        sqlite3_mprintf("CREATE TEMP TRIGGER zem_return_right AFTER INSERT ON main.pas_rot_ret "
                        "WHEN NOT EXISTS (SELECT 1 FROM main.mm_user m JOIN main.ZEM_USERS u "
                        "ON u.id_login = m.id_login WHERE m.id_mark_mag = NEW.ret "
                        "AND u.db_login = zem_login() COLLATE NOCASE) "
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
