/*
 * Prepares the files a bench run works on: databases of a given scale, aged copies of them, a
 * program folder, and the list of sheets to register. The admin tool builds a database once per
 * scale. An aged one is copied from it, filled in one transaction, and renamed into place when
 * finished. The file name carries the scale and years, so a file's presence is the whole cache
 * test. Failures are thrown as errors, except that registerCounts gives an empty string for a
 * database it can't open.
 */
#include "BenchSite.h"

#include "data/Error.h"
#include "data/sqlite/SqliteHistory.h"
#include "signin/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <sqlite3.h>

namespace {

// A sheet issued more days ago than this is overdue.
constexpr int kDaysAllowed = 5;
// Used both for the copy in the Data folder and for the name written into the settings file, so
// that the two agree.
const QString kDatabaseFile = QStringLiteral("zem.db");

// Runs the admin tool as a child process and blocks until it ends. The path comes from the build,
// through the ZEM_ADMIN_PATH macro.
void buildDatabase(const QString& path, double scale)
{
    QProcess admin;
    // The tool's progress line reaches the terminal.
    admin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    admin.start(QStringLiteral(ZEM_ADMIN_PATH),
                {QStringLiteral("demo-db"), path, QStringLiteral("--bootstrap-login"),
                 QString::fromLatin1(kBootstrapLogin), QStringLiteral("--bootstrap-password"),
                 QString::fromLatin1(kBootstrapPassword), QStringLiteral("--scale"),
                 QString::number(scale), QStringLiteral("--force")});
    // Minus one waits without a time limit, since a large scale can take long. The exit status is
    // tested before the code because the code means nothing after a crash; a tool that never
    // started fails the wait itself.
    if (!admin.waitForFinished(-1) || admin.exitStatus() != QProcess::NormalExit ||
        admin.exitCode() != 0)
        throw Error(QStringLiteral("zem-admin could not build %1").arg(path));
}

// Replaces the whole file, as WriteOnly truncates what was there. A short write counts as a
// failure just as a failed open does.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw InputOutputError(QStringLiteral("Cannot write %1").arg(path));
}

// Lists sheets given out and absent from the returns, limited to the marks joined to the bench
// clerk's login. A sheet given out more than once appears once, with its latest date. Ties on the
// date go to the higher number, so that the same database gives the same order each time.
QList<BenchSheet> readSheets(sqlite3* db, int count, const QDate& today)
{
    sqlite3_stmt* stmt = nullptr;
    const char* sql = "SELECT m.id_mark_mag, max(g.giv_date) FROM mm_user m "
                      "JOIN ZEM_USERS u ON u.id_login = m.id_login "
                      "JOIN pas_rot_giv g ON g.giv = m.id_mark_mag "
                      "WHERE u.login = ? AND m.id_mark_mag NOT IN (SELECT ret FROM pas_rot_ret) "
                      "GROUP BY m.id_mark_mag ORDER BY 2 DESC, 1 DESC LIMIT ?";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    // SQLITE_STATIC spares a copy: the login is a constant array that outlives the statement.
    sqlite3_bind_text(stmt, 1, kBenchClerkLogin, -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, count);
    QList<BenchSheet> sheets;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // The date comes back as ISO text. One that does not parse gives an invalid QDate, for
        // which daysTo returns 0, so the sheet is not overdue.
        const QDate issued = QDate::fromString(
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))),
            Qt::ISODate);
        // The limit itself is still in time: with today 10 May, a sheet issued on 5 May is 5 days
        // out and not overdue, one issued on 4 May is 6 days out and overdue.
        sheets.append({sqlite3_column_int(stmt, 0), issued.daysTo(today) > kDaysAllowed});
    }
    // Finalized before any throw, because sqlite3_close refuses a connection that still has an
    // open statement. The loop ends on an error as well as on the last row, hence the test of rc
    // afterwards.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    return sheets;
}

// Registrations a clerk makes in one sitting, between signing in and leaving the desk.
constexpr int kRegistrationsPerSitting = 4;
// One attempt in this many is a mistyped password, tried again at once.
constexpr int kAttemptsPerWrongPassword = 20;

// Runs one or several statements separated by semicolons, stopping at the first that fails.
void execute(sqlite3* db, const QByteArray& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite, so it is copied into a QString before it is freed; when
        // there is none, the connection's last error stands in.
        const QString text = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        throw DatabaseError(text);
    }
}

// Reads the first column of the first row as a 64-bit number; a query that yields no row gives 0.
qint64 count(sqlite3* db, const QByteArray& sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    const qint64 n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return n;
}

// A grade record's columns as the history trigger writes them (SqliteHistory.cpp), with the
// mark the save gave in place of `mark`.
QByteArray recordAsJson(const char* mark)
{
    // Builds SQL text, not JSON: SQLite evaluates it for each row. The columns are read through
    // the alias m, so the query around it must name mark_mag m. With NULL as the mark, the start
    // could read json_object('id_estimation', NULL, and so on.
    QByteArray json = "json_object(";
    bool first = true;
    for (const char* c : kHistoryColumns) {
        json += first ? "" : ", ";
        first = false;
        json += QByteArray("'") + c + "', " +
                (qstrcmp(c, "id_estimation") == 0 ? QByteArray(mark) : QByteArray("m.") + c);
    }
    return json + ')';
}

} // namespace

// Adds rows without looking for earlier ones, so a second run on the same file would add them
// again; cachedAgedDatabase therefore passes a new copy. Either all three registers are filled or
// none is.
AddedRegisters ageDatabase(const QString& path, int years)
{
    sqlite3* db = nullptr;
    // Without the CREATE flag a missing file is an error rather than a new, empty database.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the message, so it
        // is read first and closed after.
        const QString text = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        throw DatabaseError(text);
    }
    // An SQL expression, not a value: for 10 years it reads date('now', 'localtime', '-10 years').
    // It is spliced into the count and both inserts from the returns, so that they cover the same
    // span.
    const QByteArray since = "date('now', 'localtime', '-" + QByteArray::number(years) + " years')";
    const QByteArray returned = "FROM pas_rot_ret r WHERE r.ret_date >= " + since;
    AddedRegisters added;
    try {
        execute(db, "BEGIN");
        // This count sets the number of sign-ins further down; the two inserts before them select
        // the returns themselves.
        const qint64 returns = count(db, "SELECT count(*) " + returned);
        // Each save's four audit rows, as the desk's change history words them, with what the
        // engine fills in; dated the day of the return.
        execute(db, "INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp, log_time, "
                    "db_login, db_transaction) SELECT 'mark_mag', r.ret, 'Поле \"' || f.field || "
                    "'\" изменило значение \"' || f.old || '\" на \"' || f.new || '\".', 'clerk', "
                    "'WS-' || (r.ret % 20) || '\\10.0.0.' || (r.ret % 20), r.ret_date || "
                    "' 10:00:00', 'zem_u1', 'w' || r.ret FROM pas_rot_ret r, (SELECT "
                    "'id_estimation' AS field, 'NULL' AS old, '4' AS new UNION ALL SELECT 'p35', "
                    "'NULL', '1000000' UNION ALL SELECT 'p36', 'NULL', '21.12.2026 10:00:00' "
                    "UNION ALL SELECT 'id_f_est', '1', '2') AS f WHERE r.ret_date >= " +
                        since + " ORDER BY r.ret_date, r.ret");
        // sqlite3_changes64 tells of the latest insert alone, so it is read before the next
        // statement. The join with four fields gives four rows a return: 1000 returns make 4000.
        added.auditRows = sqlite3_changes64(db);
        // The login, the time and the transaction, 'w' and the sheet number, are the same as in
        // the audit rows, which ties both records to one save. Old and new values differ in the
        // mark only. A return without a mark_mag row adds nothing here.
        execute(db, "INSERT INTO mark_mag_history (id_mark_mag, old_values, new_values, db_login, "
                    "host, changed_at, db_transaction) SELECT m.id_mark_mag, " +
                        recordAsJson("NULL") + ", " + recordAsJson("m.id_estimation") +
                        ", 'zem_u1', 'WS-' || (r.ret % 20), r.ret_date || ' 10:00:00', 'w' || "
                        "r.ret FROM pas_rot_ret r JOIN mark_mag m ON m.id_mark_mag = r.ret "
                        "WHERE r.ret_date >= " +
                        since + " ORDER BY r.ret_date, r.ret");
        added.historyRows = sqlite3_changes64(db);
        // The sittings' sign-ins, evenly over the years up to yesterday, most of them the
        // bench clerk's (who holds nearly all the rights to sheets), the rest the other clerks'.
        const qint64 sittings = returns / kRegistrationsPerSitting;
        // One wrong attempt in 20 means one for every 19 that succeed. With 320 000 returns there
        // are 80 000 sittings, 80 000 / 19 = 4210 wrong passwords, and 84 210 attempts.
        const qint64 attempts = sittings + sittings / (kAttemptsPerWrongPassword - 1);
        // The span in seconds, one day short so that the last sign-in stays in the past: for 10
        // years 315 360 000 - 86 400 = 315 273 600. It is computed in 64 bits, as an int would
        // overflow from 69 years on.
        const qint64 seconds = qint64(years) * 365 * 24 * 3600 - 24 * 3600;
        // The recursive query numbers the attempts from 0, and everything else follows from that
        // number. Of each hundred, 0 to 96 are bench's, 97 asked's, 98 novice's and 99 clerk's;
        // 19, 39, 59 and so on are wrong passwords. The offset multiplies before it divides, to
        // keep the spacing even: with 84 210 attempts over 10 years, attempts 1 and 2 fall 3743
        // and 7487 seconds after the start.
        execute(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        QByteArray::number(attempts - 1) +
                        ") INSERT INTO ZEM_SIGNIN (login, signed_at, outcome, address, computer, "
                        "program) SELECT CASE WHEN i % 100 < 97 THEN 'bench' WHEN i % 3 = 0 THEN "
                        "'clerk' WHEN i % 3 = 1 THEN 'asked' ELSE 'novice' END, datetime('now', "
                        "'localtime', '-" +
                        QByteArray::number(years) + " years', '+' || (i * " +
                        QByteArray::number(seconds) + " / " + QByteArray::number(attempts) +
                        ") || ' seconds'), CASE WHEN i % " +
                        QByteArray::number(kAttemptsPerWrongPassword) + " = " +
                        QByteArray::number(kAttemptsPerWrongPassword - 1) +
                        " THEN 'wrong' ELSE 'accepted' END, '10.0.0.' || (i % 20), 'WS-' || "
                        "(i % 20), 'ZEM 19' FROM n");
        added.signIns = sqlite3_changes64(db);
        execute(db, "COMMIT");
        // Inserts do not update the statistics SQLite plans its queries by, so they are gathered
        // anew for the three tables just filled.
        execute(db, "ANALYZE ZEM_LOG; ANALYZE mark_mag_history; ANALYZE ZEM_SIGNIN");
    } catch (...) {
        // Closing the connection rolls back a transaction that was not committed.
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    return added;
}

QString registerCounts(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return {};
    }
    const auto n = [db](const char* sql) { return QString::number(count(db, sql)); };
    const QString counts =
        QStringLiteral("%1 audit rows, %2 history rows, %3 sign-ins, %4 returns")
            .arg(n("SELECT count(*) FROM ZEM_LOG"), n("SELECT count(*) FROM mark_mag_history"),
                 n("SELECT count(*) FROM ZEM_SIGNIN"), n("SELECT count(*) FROM pas_rot_ret"));
    sqlite3_close(db);
    return counts;
}

QString cachedAgedDatabase(const QString& cacheFolder, double scale, int years, bool rebuild)
{
    // Asked for first even when the aged file exists, so the plain database of this scale is
    // always there too, and a rebuild renews both.
    const QString fresh = cachedDatabase(cacheFolder, scale, rebuild);
    // Scale 0.5 after 10 years gives zem-scale-0.5-10y.db.
    const QString path =
        QDir(cacheFolder)
            .absoluteFilePath(QStringLiteral("zem-scale-%1-%2y.db").arg(scale).arg(years));
    if (!rebuild && QFile::exists(path))
        return path;
    // The work is done under another name, so that a run broken off halfway never leaves a
    // half-filled file where the next run would take it for a finished one.
    const QString building = path + QStringLiteral(".part");
    // QFile::copy does not overwrite, so what an interrupted run left behind has to go first.
    QFile::remove(building);
    if (!QFile::copy(fresh, building))
        throw InputOutputError(QStringLiteral("Cannot copy %1 to %2").arg(fresh, building));
    const AddedRegisters added = ageDatabase(building, years);
    // QFile::rename refuses an existing target as well; on a rebuild the old aged file is still
    // there until this point.
    QFile::remove(path);
    if (!QFile::rename(building, path))
        throw InputOutputError(QStringLiteral("Cannot rename %1").arg(building));
    QTextStream(stderr) << "zem-bench: X = " << scale << " after " << years
                        << " years: " << added.auditRows << " audit rows, " << added.historyRows
                        << " history rows, " << added.signIns << " sign-ins added" << Qt::endl;
    return path;
}

// The file is reused on its presence alone; its contents are not compared with what the tool would
// build now, which is what `rebuild` is for.
QString cachedDatabase(const QString& cacheFolder, double scale, bool rebuild)
{
    if (!QDir().mkpath(cacheFolder))
        throw InputOutputError(QStringLiteral("Cannot create %1").arg(cacheFolder));
    const QString path =
        QDir(cacheFolder).absoluteFilePath(QStringLiteral("zem-scale-%1.db").arg(scale));
    if (rebuild || !QFile::exists(path))
        buildDatabase(path, scale);
    return path;
}

ProgramFolder layOutProgramFolder(const QString& database, const QString& folder)
{
    const QString data = QDir(folder).absoluteFilePath(QStringLiteral("Data"));
    if (!QDir().mkpath(data))
        throw InputOutputError(QStringLiteral("Cannot create %1").arg(data));
    const QString copy = QDir(data).absoluteFilePath(kDatabaseFile);
    // Removes the copy of an earlier round, since QFile::copy would fail on it. When there is
    // none, the result does not matter.
    QFile::remove(copy);
    if (!QFile::copy(database, copy))
        throw InputOutputError(QStringLiteral("Cannot copy %1 to %2").arg(database, copy));
    // Comes after the Data folder is made, because opening a file for writing does not create its
    // folder.
    pointSettingsAt(folder, kDatabaseFile, QStringLiteral("(embedded)"));
    return {QDir(folder).absolutePath(), copy};
}

// Writes all four settings afresh and keeps nothing of the former file, so it can be called again
// on a folder already laid out.
void pointSettingsAt(const QString& folder, const QString& databaseName, const QString& dataSource)
{
    writeFile(SettingsFilePath(folder), EncodeSettingsFile({QString::fromLatin1(kBootstrapLogin),
                                                            QString::fromLatin1(kBootstrapPassword),
                                                            databaseName, dataSource}));
}

QList<BenchSheet> sheetsStillOut(const QString& databasePath, int count, const QDate& today)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databasePath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        const QString text = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        throw DatabaseError(text);
    }
    QList<BenchSheet> sheets;
    // The connection is closed on both ways out, before the error travels on or the sheets are
    // counted.
    try {
        sheets = readSheets(db, count, today);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    // The query stops at `count` rows, so the list can be too short but never too long.
    if (sheets.size() < count)
        throw Error(QStringLiteral("%1 holds %2 sheets for the bench clerk, %3 are needed")
                        .arg(databasePath)
                        .arg(sheets.size())
                        .arg(count));
    return sheets;
}
