#pragma once

#include <QString>

// The ODBC driver that reaches SQL Server on this operating system, and what it needs beyond
// the server, database and login.
struct OdbcDriver {
    QString name;
    // Attributes of the ODBC connection string beyond encryption.
    QString attributes;
    // The attributes that make the driver encrypt the connection or fail.
    QString encryption;
    // Characters that the driver cannot carry inside a connection value, however quoted.
    QString unsafeCharacters;
    // The driver hands `date` columns over as text (SQL Server's legacy driver does).
    bool datesAsText = false;
    // The attribute that names the server for a connection; null: "Server=" with the data
    // source as the settings file gives it. Throws DatabaseError for a data source that the
    // driver cannot be told of.
    QString (*serverAttribute)(const QString& dataSource) = nullptr;
};

// Whether the server's certificate is checked against the workstation's trusted authorities;
// a build setting (ZEM_SQLSERVER_TRUST_CERTIFICATE) turns the check off.
#ifdef ZEM_SQLSERVER_TRUST_CERTIFICATE
inline constexpr bool kCheckServerCertificate = false;
#else
inline constexpr bool kCheckServerCertificate = true;
#endif

OdbcDriver systemOdbcDriver();
