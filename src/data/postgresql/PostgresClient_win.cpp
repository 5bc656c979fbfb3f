#include "PostgresClient.h"

#include "data/Error.h"

#include <windows.h>

// libpq.dll is linked for loading on first use (/DELAYLOAD); loading it here first turns a
// missing DLL into the clerk's message instead of the loader's exception.
void requirePostgresClient()
{
    if (LoadLibraryW(L"libpq.dll"))
        return;
    throw DatabaseError(
        QStringLiteral(
            "Не удалось загрузить библиотеку клиента PostgreSQL (libpq.dll), и подключиться к "
            "серверу PostgreSQL нельзя. Положите libpq.dll и её библиотеки рядом с программой и "
            "повторите вход (код %1).")
            .arg(GetLastError()));
}

// The libpq.dll that is shipped beside the program is of PostgreSQL 14 or later.
bool postgresClientPipelines()
{
    return true;
}
