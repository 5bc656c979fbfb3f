#pragma once

#include <algorithm>
#include <iterator>
#include <vector>

// The statements of the floors, in one place: the program's own texts, which the floors send
// in the program's order. When a step of the program changes what it sends, its floor's list
// here changes with it; `zem-bench --statements` prints what each step of the program and
// its embedded floor ran, as SQLite told it, and names any line that differs.
//
// Embedded engine (FloorSession), each step as the program runs it; "[engine]" marks what
// the engine runs for it (src/data/sqlite), called by the floor as the engine calls it:
//
// sign-in, the bootstrap login's connection and GET_USER, then the clerk's own connection
// (the desk's sign-in step, and the whole sign-in of SignInMeasurement, Enter -> main window,
// whose main window sends nothing more):
//   [engine] opening a connection (twice: the bootstrap login's, the clerk's own login's):
//     PRAGMA schema_version; the ZEM_RELEASE table's check; the session's temporary
//     triggers (the history row, the audit row's server-filled columns, the return and
//     update rights); the zem_login table's check, the login's row and the check of its
//     password against its keyed fast hash (both logins' passwords are machine-made); the
//     ZEM_USERS table's check and the blocked clerk's; the role's grants; the identity
//     columns of every table (the tables, then each one's primary key); the authorizer
//   [engine] GET_USER: kRelease; kKeepsSignIns; BEGIN IMMEDIATE; kCountWrongAttempts;
//     kRecordAttempt; COMMIT; kClerk; the clerk's password hash (argon2id, the one slow
//     check); kRecordOutcome (a commit of its own); kAnswer
//   kDayFirstDates, kIssuedSheets (its first records), kTeachers (whole, once, then sorted by
//   name)
//
// registration: kRight, kIssues, kReturned, kDaysSinceIssue (max(giv_date) of the sheet),
//   kRecordReturn with the return-right trigger, unless returned before; the first of a
//   session: kLookups' first records (semester, f_est, examination, gr_sem_disc_exam,
//   estimation, group, s_fio); [engine] GET_MARK_MAG: kRightToSheet, kGradeRecord; then
//   kMarks and a lookup of each key the record shows that no lookup holds yet (kLookups'
//   oneKey, in the record's field order)
//
// save: BEGIN; kSaveGradeRecord with the schema's version trigger and the session's right
//   and history triggers; kAuditRow four times, each with its server-filled columns'
//   trigger; COMMIT
namespace floorsql {

// The sign-in.
inline constexpr char kRelease[] =
    "SELECT (SELECT current_release FROM ZEM_RELEASE WHERE id = 1), (SELECT value FROM "
    "zem_setting WHERE name = ?)";
inline constexpr char kKeepsSignIns[] =
    "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'ZEM_SIGNIN'";
inline constexpr char kCountWrongAttempts[] =
    "SELECT count(*) FROM ZEM_SIGNIN WHERE login = ?1 COLLATE BINARY AND outcome IN ('wrong', "
    "?2) AND signed_at > ?3 AND id_signin > coalesce((SELECT max(id_signin) FROM ZEM_SIGNIN "
    "WHERE login = ?1 COLLATE BINARY AND outcome = 'unlocked'), 0)";
inline constexpr char kRecordAttempt[] =
    "INSERT INTO ZEM_SIGNIN (login, signed_at, outcome, address, computer, program) VALUES (?, "
    "?, ?, ?, ?, ?) RETURNING id_signin";
inline constexpr char kClerk[] =
    "SELECT id_login, pwd_hash, pwd_change, refusal, db_login, db_password FROM ZEM_USERS "
    "WHERE login = ? COLLATE BINARY";
inline constexpr char kRecordOutcome[] = "UPDATE ZEM_SIGNIN SET outcome = ? WHERE id_signin = ?";
inline constexpr char kAnswer[] = "SELECT ? AS db_login, ? AS db_password, ? AS id_login, ? AS "
                                  "pwd_change, ? AS message, ? AS update_flag";
inline constexpr char kIssuedSheets[] = "Select * from pas_rot_giv";
inline constexpr char kTeachers[] = "select * from t_fio";
inline constexpr char kDayFirstDates[] = "SELECT zem_set_dateformat('dmy')";

// The registration.
inline constexpr char kRight[] = "select * from mm_user where id_login = ? and id_mark_mag = ?";
inline constexpr char kIssues[] = "select * from pas_rot_giv where giv = ? order by giv_date desc";
inline constexpr char kReturned[] = "select * from pas_rot_ret where ret = ?";
inline constexpr char kDaysSinceIssue[] =
    "select zem_datediff_day((select max(giv_date) from pas_rot_giv where giv = ?), ?) as "
    "diffdate";
inline constexpr char kRecordReturn[] =
    "INSERT INTO [pas_rot_ret] ([ret], [ret_date]) VALUES (?, ?)";
inline constexpr char kGradeRecord[] = "SELECT * FROM mark_mag WHERE id_mark_mag = ?";
inline constexpr char kMarks[] =
    "select estimation.id_estimation,estimation.p31 from estimation, ee where "
    "estimation.id_estimation = ee.id_estimation and ee.id_exmination=?";

// A lookup dataset of the grade record: its opening, its one-key read, the key's column in it
// and in mark_mag. In the order the program opens them; the one-key reads go in the grade
// record's field order (oneKeyOrder).
struct Lookup {
    const char* firstRecords;
    const char* oneKey;
    const char* keyColumn;
    const char* gradeRecordColumn;
    int oneKeyOrder;
};
inline constexpr Lookup kLookups[] = {
    {"SELECT * FROM [semester]",
     "SELECT * FROM (SELECT * FROM [semester]) AS zem_one WHERE [id_semester] = ?", "id_semester",
     "id_semester", 0},
    {"select * from f_est", "SELECT * FROM (select * from f_est) AS zem_one WHERE [id_f_e] = ?",
     "id_f_e", "id_f_est", 1},
    {"SELECT * FROM [examination]",
     "SELECT * FROM (SELECT * FROM [examination]) AS zem_one WHERE [id_examination] = ?",
     "id_examination", "id_examination", 2},
    {"select * from gr_sem_disc_exam",
     "SELECT * FROM (select * from gr_sem_disc_exam) AS zem_one WHERE [id_discipline] = ?",
     "id_discipline", "id_discipline", 3},
    // The mark list's dataset: re-read as kMarks with the record, never looked up by key.
    {"select * from estimation", nullptr, "id_estimation", "id_estimation", -1},
    // Two blanks after SELECT, as the program writes it.
    {"SELECT  * FROM [group]",
     "SELECT * FROM (SELECT  * FROM [group]) AS zem_one WHERE [id_group] = ?", "id_group",
     "id_group", 4},
    {"select * from s_fio", "SELECT * FROM (select * from s_fio) AS zem_one WHERE [id_student] = ?",
     "id_student", "id_student", 5},
};

// The lookups read by one key, in the order the program reads them.
inline std::vector<size_t> oneKeyLookupsInOrder()
{
    std::vector<size_t> order;
    for (size_t i = 0; i < std::size(kLookups); ++i)
        if (kLookups[i].oneKey)
            order.push_back(i);
    std::sort(order.begin(), order.end(),
              [](size_t a, size_t b) { return kLookups[a].oneKeyOrder < kLookups[b].oneKeyOrder; });
    return order;
}

// The save.
inline constexpr char kSaveGradeRecord[] =
    "UPDATE [mark_mag] SET [id_estimation] = ?, [p35] = ?, [p36] = ?, [id_f_est] = ? WHERE "
    "[id_mark_mag] = ? AND [zem_version] = ?";
inline constexpr char kAuditRow[] = "insert into ZEM_LOG ([table], [row_id], [descr], [ZEM_User], "
                                    "[comp]) values (?, ?, ?, ?, ?)";

} // namespace floorsql

// PostgreSQL (PostgresFloor): the same statements in the form the engine gives them
// (postgresStatement, firstRowsStatement, callStatement), each round trip of the program one
// round trip of the floor, its statements pipelined as the engine pipelines them; "[engine]"
// marks what the engine sends for them (src/data/postgresql):
//
// sign-in: [engine] the bootstrap role's TLS sign-in with kPostgresSession (its settings and
//   the tables' identity columns, one trip); [engine] kPostgresRoutine for get_user; the
//   CALL of get_user, which records the attempt and its outcome and commits; the clerk's
//   role's sign-in with kPostgresSession; SET DateStyle day first; one pipeline of
//   kIssuedSheets' first records (LIMIT) and kTeachers whole
// registration: one pipeline of kRight, kIssues, kReturned and the day difference from the
//   latest issue (max(giv_date)); kRecordReturn, unless returned before; the first of a
//   session: [engine] kPostgresRoutine for get_mark_mag, then one pipeline of every lookup's
//   first rows (LIMIT) and get_mark_mag; a later one: get_mark_mag; then the marks with the
//   one-key lookups of what the record shows and no lookup holds, together
// save: one pipeline of BEGIN, kSaveGradeRecord and kAuditRow four times; then COMMIT
namespace floorsql {

// The engine's own statements of a session (PostgresSession.cpp), as it sends them.
inline constexpr char kPostgresSession[] =
    "SET DateStyle = 'ISO, MDY'; SET statement_timeout = %1; SET lock_timeout = %2; SELECT "
    "c.oid, a.attnum, a.attname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN (pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = "
    "a.attnum) ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND "
    "(a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', "
    "false)) WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%'";
inline constexpr char kPostgresRoutine[] =
    "SELECT t.typrelid, p.prokind = 'p', (SELECT count(*) FROM unnest(p.proargmodes) AS m "
    "WHERE m = 'o') FROM pg_proc p JOIN pg_type t ON t.oid = p.prorettype WHERE p.oid = "
    "to_regproc($1)";
inline constexpr char kPostgresDayFirst[] = "SET DateStyle = 'ISO, DMY'";
// get_user's output parameters, which come as its one row.
inline constexpr int kGetUserOutputs = 6;

} // namespace floorsql
