#pragma once

#include <QString>

struct sqlite3;

// The embedded engine's own checks of a clerk's rights per exam sheet, as SQL Server's
// triggers and procedures make them (db/mssql): a login of the database inserts a row into
// pas_rot_ret, and updates a row of mark_mag, only for a sheet that mm_user pairs with the
// clerk of that login; GET_MARK_MAG reads only such a record (SqliteProcedures.cpp). The desk
// asks mm_user first; this holds for a clerk who reaches the tables with their database login
// directly. Installed on a connection before its rights, as triggers of the session that no
// login may drop, and only where there are logins: a database without them (opened by its
// owner) is not limited. Needs the session's zem_login() of keepServerHistory. Returns whether
// the connection is limited.
bool limitRecordsToRights(sqlite3* db);

// The statement that answers 1 when the session's login may read or change the grade record
// of the sheet bound to it, 0 otherwise. A database login is matched as zem_login matches it
// at sign-in, whatever its letter case.
QString rightToSheetStatement();

// The refusals for a sheet without the right, the same on every engine.
extern const char* const kReturnWithoutRight;
extern const char* const kReadWithoutRight;
extern const char* const kUpdateWithoutRight;
