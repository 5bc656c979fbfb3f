#pragma once

#include <QString>

// The ODBC driver that reaches SQL Server on this operating system, and the attributes it
// needs beyond the server, database and login.
struct OdbcDriver {
    QString name;
    QString attributes;
};

// Seconds a statement waits for the server before it fails.
inline constexpr int kStatementTimeoutSeconds = 7;

OdbcDriver systemOdbcDriver();
