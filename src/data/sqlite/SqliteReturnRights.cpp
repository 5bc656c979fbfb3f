#include "SqliteReturnRights.h"

#include "data/Error.h"

#include <QByteArray>
#include <QString>
#include <sqlite3.h>

const char* const kReturnWithoutRight =
    "Возврат экзаменационного листа не записан: у вас нет права регистрировать этот лист. "
    "Попросите администратора базы данных выдать вам право на него.";
const char* const kReadWithoutRight =
    "Оценочная запись не открыта: у вас нет права на этот экзаменационный лист. Попросите "
    "администратора базы данных выдать вам право на него.";
const char* const kUpdateWithoutRight =
    "Оценка не сохранена: у вас нет права на этот экзаменационный лист. Попросите "
    "администратора базы данных выдать вам право на него.";

namespace {

// The clerks are few and their rights many: each clerk of the login looks up the one right by
// the key of mm_user, where a join would read all of mm_user (19 ms against under 0.1 ms at
// 300 000 rights).
QByteArray rightTo(const char* sheet)
{
    return QByteArray("EXISTS (SELECT 1 FROM main.ZEM_USERS u WHERE u.db_login = zem_login() "
                      "COLLATE NOCASE AND EXISTS (SELECT 1 FROM main.mm_user m WHERE "
                      "m.id_login = u.id_login AND m.id_mark_mag = ") +
           sheet + "))";
}

bool tableExists(sqlite3* db, const char* table)
{
    return sqlite3_table_column_metadata(db, "main", table, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

// A trigger of the session that refuses the statement with `refusal` when the row's sheet is
// one the login has no right to.
void createTrigger(sqlite3* db, const char* head, const char* sheet, const char* refusal)
{
    const QByteArray definition =
        QByteArray(head) + " WHEN NOT " + rightTo(sheet) + " BEGIN SELECT RAISE(ABORT, %Q); END";
    char* sql = sqlite3_mprintf(definition.constData(), refusal);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    sqlite3_free(sql);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        throw DatabaseError(text);
    }
}

} // namespace

bool limitRecordsToRights(sqlite3* db)
{
    if (!tableExists(db, "zem_login") || !tableExists(db, "mm_user") ||
        !tableExists(db, "ZEM_USERS"))
        return false;
    // After the insert, so that the register's own checks (key, whole number) speak first and
    // the sheet number is the one stored.
    if (tableExists(db, "pas_rot_ret"))
        createTrigger(db, "CREATE TEMP TRIGGER zem_return_right AFTER INSERT ON main.pas_rot_ret",
                      "NEW.ret", kReturnWithoutRight);
    // Before the update, for every row it touches: one row without the right undoes the whole
    // statement, and no history is written for it.
    if (tableExists(db, "mark_mag"))
        createTrigger(db, "CREATE TEMP TRIGGER zem_mark_mag_right BEFORE UPDATE ON main.mark_mag",
                      "OLD.id_mark_mag", kUpdateWithoutRight);
    return true;
}

QString rightToSheetStatement()
{
    return QString::fromUtf8("SELECT " + rightTo("?"));
}
