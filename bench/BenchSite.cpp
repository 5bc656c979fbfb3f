#include "BenchSite.h"

#include "data/Error.h"
#include "signin/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <sqlite3.h>

namespace {

// A sheet issued more days ago than this is overdue.
constexpr int kDaysAllowed = 5;
const QString kDatabaseFile = QStringLiteral("zem.db");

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
    if (!admin.waitForFinished(-1) || admin.exitStatus() != QProcess::NormalExit ||
        admin.exitCode() != 0)
        throw Error(QStringLiteral("zem-admin could not build %1").arg(path));
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw InputOutputError(QStringLiteral("Cannot write %1").arg(path));
}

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
    sqlite3_bind_text(stmt, 1, kBenchClerkLogin, -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, count);
    QList<BenchSheet> sheets;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const QDate issued = QDate::fromString(
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))),
            Qt::ISODate);
        sheets.append({sqlite3_column_int(stmt, 0), issued.daysTo(today) > kDaysAllowed});
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    return sheets;
}

} // namespace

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
    QFile::remove(copy);
    if (!QFile::copy(database, copy))
        throw InputOutputError(QStringLiteral("Cannot copy %1 to %2").arg(database, copy));
    pointSettingsAt(folder, kDatabaseFile, QStringLiteral("(embedded)"));
    return {QDir(folder).absolutePath(), copy};
}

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
    try {
        sheets = readSheets(db, count, today);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    if (sheets.size() < count)
        throw Error(QStringLiteral("%1 holds %2 sheets for the bench clerk, %3 are needed")
                        .arg(databasePath)
                        .arg(sheets.size())
                        .arg(count));
    return sheets;
}
