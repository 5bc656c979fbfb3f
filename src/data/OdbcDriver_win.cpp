#include "OdbcDriver.h"

// The SQL Server driver that every Windows installation carries.
OdbcDriver systemOdbcDriver()
{
    return {QStringLiteral("SQL Server"), QStringLiteral("AutoTranslate=yes")};
}
