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
