#pragma once

#include <QDate>
#include <QList>
#include <QString>

// The logins of the bench's databases: the bootstrap login they are built with, and the bench
// clerk that `zem-admin demo-db --scale` adds.
inline constexpr char kBootstrapLogin[] = "bench_boot";
inline constexpr char kBootstrapPassword[] = "bench-boot";
inline constexpr char kBenchClerkLogin[] = "bench";
inline constexpr char kBenchClerkPassword[] = "bench1";

// The database of one scale in the cache folder, built with zem-admin when it is missing or
// `rebuild` is set.
QString cachedDatabase(const QString& cacheFolder, double scale, bool rebuild);

// The same database after `years` years of the program's use, beside it in the cache folder:
// the registers the program writes and the demonstration leaves empty filled at the rate the
// demonstration's own registers give (ageDatabase).
QString cachedAgedDatabase(const QString& cacheFolder, double scale, int years, bool rebuild);

// Fills the registers of a database as `years` years of the desk would have (none written
// through the program's triggers, the rows as they would have left them): for every sheet
// returned in those years (the demonstration's returns register, which spans ten years), the
// save that follows its registration, with its four audit rows in ZEM_LOG and its row in
// mark_mag_history; and the sign-ins of the clerks who did that work, one sitting for every
// four registrations (as the bench's rounds do: a sign-in, four registrations and saves),
// one attempt in twenty a wrong password, in ZEM_SIGNIN. Returns what it added.
struct AddedRegisters {
    qint64 auditRows = 0;
    qint64 historyRows = 0;
    qint64 signIns = 0;
};
AddedRegisters ageDatabase(const QString& path, int years);
// "1 280 000 audit rows, 320 000 history rows, 84 210 sign-ins": the registers of a database.
QString registerCounts(const QString& path);

// A folder laid out as the program finds its files: Data/ZEM, the settings file with the
// bootstrap login, and beside it Data/zem.db, a fresh copy of the database, so that what the
// bench registers never reaches the cached one.
struct ProgramFolder {
    QString path;
    QString databasePath;
};
ProgramFolder layOutProgramFolder(const QString& database, const QString& folder);
// Points the folder's settings file at another server: a database of that name at
// `dataSource` ("127.0.0.1,<port>"), under the same bootstrap login.
void pointSettingsAt(const QString& folder, const QString& databaseName, const QString& dataSource);

struct BenchSheet {
    int number;
    bool overdue; // the clerk is asked whether to register it
};

// Sheets the bench clerk may register that are not back yet, the latest issued first.
// Throws when there are fewer than `count`.
QList<BenchSheet> sheetsStillOut(const QString& databasePath, int count, const QDate& today);
