#include "OdbcDriver.h"

#include <QStringList>

// The ODBC headers need the types of windows.h before them.
#include <windows.h>

#include <sql.h>
#include <sqlext.h>

namespace {

QStringList installedDrivers()
{
    QStringList names;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        return names;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLWCHAR name[256];
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT attributesLength = 0;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST; SQL_SUCCEEDED(
             SQLDriversW(env, direction, name, 256, &nameLength, nullptr, 0, &attributesLength));
         direction = SQL_FETCH_NEXT)
        names << QString::fromWCharArray(name, nameLength);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return names;
}

} // namespace

// The newest SQL Server driver installed; the legacy one that every Windows carries reports
// `date` columns as text and knows no newer type.
OdbcDriver systemOdbcDriver()
{
    const QString encryption = QStringLiteral("Encrypt=yes;TrustServerCertificate=%1")
                                   .arg(QLatin1String(kCheckServerCertificate ? "no" : "yes"));
    const QStringList installed = installedDrivers();
    for (const char* newer : {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server"})
        if (installed.contains(QLatin1String(newer), Qt::CaseInsensitive))
            return {QLatin1String(newer), {}, encryption, {}, false};
    return {
        QStringLiteral("SQL Server"), QStringLiteral("AutoTranslate=yes"), encryption, {}, true};
}
