#pragma once

#include <QString>

struct sqlite3;

// The embedded engine's own record of the changes made through it, as SQL Server's triggers
// keep it (db/mssql/01-schema.sql): every update of a grade record leaves the row before and
// after in mark_mag_history, and every audit row gets the database login, the transaction that
// wrote it and the time it was written, whatever the client sent. Installed on a connection
// before its rights, as triggers of the session that no login may drop; a database without
// mark_mag_history (made before it existed) keeps no history. The session's login is
// zem_login() in its statements, on every database.
void keepServerHistory(sqlite3* db, const QString& login);

// The grade record's columns that the history keeps of a row, in the order it writes them (its
// version is left out: it changes with every update and says nothing of the record).
inline constexpr const char* kHistoryColumns[] = {
    "id_mark_mag",   "id_group",    "id_student", "id_examination", "id_estimation",
    "id_discipline", "id_semester", "id_teacher", "id_f_est",       "p35",
    "p36",           "dop",         "ZEM_User",   "ZEM_Update"};
