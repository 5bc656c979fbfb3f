#pragma once

struct sqlite3;

// The embedded engine's own check of a return's right, as SQL Server's trigger makes it
// (db/mssql/01-schema.sql): a login of the database inserts a row into pas_rot_ret only for a
// sheet that mm_user lets the clerk of that login register. The desk asks mm_user before it
// inserts; this holds for a clerk who reaches the table with their database login directly.
// Installed on a connection before its rights, as a trigger of the session that no login may
// drop, and only where there are logins: a database without them (opened by its owner) is
// not limited. Needs the session's zem_login() of keepServerHistory.
void limitReturnsToRights(sqlite3* db);

// The refusal of a return for a sheet without the right, the same on every engine.
extern const char* const kReturnWithoutRight;
