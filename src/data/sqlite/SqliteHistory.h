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
