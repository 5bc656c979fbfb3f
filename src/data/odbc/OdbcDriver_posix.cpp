#include "OdbcDriver.h"

#include "data/Engine.h"

// FreeTDS loses every character outside ASCII unless told the client's character set, and
// TDS 7.4 is the protocol of every SQL Server still supported. Without a timeout a statement
// waits for a silent server as long as the network stays up. FreeTDS checks the server's
// certificate against the "ca file" of freetds.conf. FreeTDS 1.3 splits a braced value at its
// first "}", doubled or not, so a value with one cannot reach it intact.
OdbcDriver systemOdbcDriver()
{
    return {QStringLiteral("FreeTDS"),
            QStringLiteral("ClientCharset=UTF-8;TDS_Version=7.4;Timeout=%1")
                .arg(kStatementTimeoutSeconds),
            QStringLiteral("Encryption=require"), QStringLiteral("}"), false};
}
