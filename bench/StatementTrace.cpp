#include "StatementTrace.h"

#include <sqlite3.h>

namespace {

bool recording = false;
QStringList recorded;

int traced(unsigned, void*, void*, void* text)
{
    if (recording)
        recorded << QString::fromUtf8(static_cast<const char*>(text));
    return 0;
}

int traceConnection(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traced, nullptr);
    return SQLITE_OK;
}

} // namespace

void installStatementTrace()
{
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
}

void recordStatements(bool on)
{
    recording = on;
}

QStringList takeStatements()
{
    QStringList taken;
    taken.swap(recorded);
    return taken;
}
