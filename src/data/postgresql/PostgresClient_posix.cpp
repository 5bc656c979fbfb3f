// The libpq functions the program calls, each forwarded to the library loaded on first use.
// Hidden, so that neither libpq nor any other library can bind to these in its place.
#pragma GCC visibility push(hidden)
#include <libpq-fe.h>
#pragma GCC visibility pop

#include "PostgresClient.h"

#include "data/Error.h"

#include <dlfcn.h>

namespace {

constexpr char kLibrary[] = "libpq.so.5";

const QString kMissingText = QStringLiteral(
    "Не удалось загрузить библиотеку клиента PostgreSQL (%1), и подключиться к серверу "
    "PostgreSQL нельзя. Установите её (в Debian — пакет libpq5) и повторите вход (%2).");

void* library()
{
    // A static local, so one thread loads the library while others wait. RTLD_NOW resolves the
    // library's symbols at once, so an incomplete installation fails here and not in the middle of
    // a query; RTLD_LOCAL keeps its names from serving other libraries. The handle is never
    // closed, which keeps the pointers found by entry() valid.
    static void* const handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// The library's own function of this name; every function below exists in every libpq 5.
template <auto Function> auto entry(const char* name)
{
    // Each Function has its own instance of this template and so its own static: dlsym runs once
    // per function. Function itself is the forwarder below and serves only for its type, which the
    // found address is cast to; calling through Function instead would recurse without end. A name
    // the library lacks gives null.
    static const auto found = reinterpret_cast<decltype(Function)>(dlsym(library(), name));
    return found;
}

} // namespace

void requirePostgresClient()
{
    if (library())
        return;
    const char* why = dlerror();
    throw DatabaseError(
        kMissingText.arg(QLatin1String(kLibrary), QString::fromLocal8Bit(why ? why : "dlopen")));
}

// ZEM_PQ(PQfinish) becomes entry<&PQfinish>("PQfinish"), so the type and the looked-up name come
// from one word and cannot differ.
#define ZEM_PQ(name) entry<&name>(#name)

bool postgresClientPipelines()
{
    // Asks whether the function is there without calling it. PQenterPipelineMode came with the
    // other pipeline mode functions in one release, so it stands for them too.
    return ZEM_PQ(PQenterPipelineMode) != nullptr;
}

extern "C" {

// Callers link to these definitions instead of libpq's. They have to repeat the declarations of
// libpq-fe.h exactly: with C linkage, a differing parameter list is a conflict the compiler
// rejects.
PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values, int expand)
{
    return ZEM_PQ(PQconnectdbParams)(keywords, values, expand);
}
void PQfinish(PGconn* conn)
{
    ZEM_PQ(PQfinish)(conn);
}
ConnStatusType PQstatus(const PGconn* conn)
{
    return ZEM_PQ(PQstatus)(conn);
}
char* PQerrorMessage(const PGconn* conn)
{
    return ZEM_PQ(PQerrorMessage)(conn);
}
int PQbackendPID(const PGconn* conn)
{
    return ZEM_PQ(PQbackendPID)(conn);
}
PGresult* PQexec(PGconn* conn, const char* query)
{
    return ZEM_PQ(PQexec)(conn, query);
}
PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths,
                       const int* paramFormats, int resultFormat)
{
    return ZEM_PQ(PQexecParams)(conn, command, nParams, paramTypes, paramValues, paramLengths,
                                paramFormats, resultFormat);
}
PGresult* PQprepare(PGconn* conn, const char* stmtName, const char* query, int nParams,
                    const Oid* paramTypes)
{
    return ZEM_PQ(PQprepare)(conn, stmtName, query, nParams, paramTypes);
}
PGresult* PQexecPrepared(PGconn* conn, const char* stmtName, int nParams,
                         const char* const* paramValues, const int* paramLengths,
                         const int* paramFormats, int resultFormat)
{
    return ZEM_PQ(PQexecPrepared)(conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                                  resultFormat);
}
int PQsendQuery(PGconn* conn, const char* query)
{
    return ZEM_PQ(PQsendQuery)(conn, query);
}
// PostgresCursor reads up to the null that ends a statement; stopping earlier would leave the
// connection busy for the next one.
PGresult* PQgetResult(PGconn* conn)
{
    return ZEM_PQ(PQgetResult)(conn);
}
// PostgresCursor stores this function's address as the deleter of its results, so the forwarder
// must stay a real function and not become a macro.
void PQclear(PGresult* res)
{
    ZEM_PQ(PQclear)(res);
}
ExecStatusType PQresultStatus(const PGresult* res)
{
    return ZEM_PQ(PQresultStatus)(res);
}
char* PQresultErrorField(const PGresult* res, int fieldcode)
{
    return ZEM_PQ(PQresultErrorField)(res, fieldcode);
}
// The count comes as text, "3" for three rows, and is empty for a statement without one, where the
// cursor keeps its -1.
char* PQcmdTuples(PGresult* res)
{
    return ZEM_PQ(PQcmdTuples)(res);
}
int PQntuples(const PGresult* res)
{
    return ZEM_PQ(PQntuples)(res);
}
int PQnfields(const PGresult* res)
{
    return ZEM_PQ(PQnfields)(res);
}
char* PQfname(const PGresult* res, int field_num)
{
    return ZEM_PQ(PQfname)(res, field_num);
}
Oid PQftype(const PGresult* res, int field_num)
{
    return ZEM_PQ(PQftype)(res, field_num);
}
int PQfmod(const PGresult* res, int field_num)
{
    return ZEM_PQ(PQfmod)(res, field_num);
}
Oid PQftable(const PGresult* res, int field_num)
{
    return ZEM_PQ(PQftable)(res, field_num);
}
int PQftablecol(const PGresult* res, int field_num)
{
    return ZEM_PQ(PQftablecol)(res, field_num);
}
char* PQgetvalue(const PGresult* res, int tup_num, int field_num)
{
    return ZEM_PQ(PQgetvalue)(res, tup_num, field_num);
}
int PQgetlength(const PGresult* res, int tup_num, int field_num)
{
    return ZEM_PQ(PQgetlength)(res, tup_num, field_num);
}
int PQgetisnull(const PGresult* res, int tup_num, int field_num)
{
    return ZEM_PQ(PQgetisnull)(res, tup_num, field_num);
}
unsigned char* PQunescapeBytea(const unsigned char* strtext, size_t* retbuflen)
{
    return ZEM_PQ(PQunescapeBytea)(strtext, retbuflen);
}
// Bytes from PQunescapeBytea go back through here, to the allocator of the library that made them.
void PQfreemem(void* ptr)
{
    ZEM_PQ(PQfreemem)(ptr);
}
PGTransactionStatusType PQtransactionStatus(const PGconn* conn)
{
    return ZEM_PQ(PQtransactionStatus)(conn);
}
int PQconsumeInput(PGconn* conn)
{
    return ZEM_PQ(PQconsumeInput)(conn);
}
int PQisBusy(PGconn* conn)
{
    return ZEM_PQ(PQisBusy)(conn);
}
// Takes effect only between sending a statement and its first PQgetResult.
int PQsetSingleRowMode(PGconn* conn)
{
    return ZEM_PQ(PQsetSingleRowMode)(conn);
}
PGcancel* PQgetCancel(PGconn* conn)
{
    return ZEM_PQ(PQgetCancel)(conn);
}
void PQfreeCancel(PGcancel* cancel)
{
    ZEM_PQ(PQfreeCancel)(cancel);
}
// A 1 says only that the request was sent; the statement may still finish, so the cursor keeps
// reading to the end after it.
int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize)
{
    return ZEM_PQ(PQcancel)(cancel, errbuf, errbufsize);
}
PGresult* PQcopyResult(const PGresult* src, int flags)
{
    return ZEM_PQ(PQcopyResult)(src, flags);
}
int PQsetvalue(PGresult* res, int tup_num, int field_num, char* value, int len)
{
    return ZEM_PQ(PQsetvalue)(res, tup_num, field_num, value, len);
}
// Pipeline mode, from libpq 14 on (postgresClientPipelines()).
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths,
                      const int* paramFormats, int resultFormat)
{
    return ZEM_PQ(PQsendQueryParams)(conn, command, nParams, paramTypes, paramValues, paramLengths,
                                     paramFormats, resultFormat);
}
int PQsendPrepare(PGconn* conn, const char* stmtName, const char* query, int nParams,
                  const Oid* paramTypes)
{
    return ZEM_PQ(PQsendPrepare)(conn, stmtName, query, nParams, paramTypes);
}
int PQsendQueryPrepared(PGconn* conn, const char* stmtName, int nParams,
                        const char* const* paramValues, const int* paramLengths,
                        const int* paramFormats, int resultFormat)
{
    return ZEM_PQ(PQsendQueryPrepared)(conn, stmtName, nParams, paramValues, paramLengths,
                                       paramFormats, resultFormat);
}
// With a libpq older than 14 the pointer found is null, and calling through it would crash: ask
// postgresClientPipelines() first.
int PQenterPipelineMode(PGconn* conn)
{
    return ZEM_PQ(PQenterPipelineMode)(conn);
}
int PQexitPipelineMode(PGconn* conn)
{
    return ZEM_PQ(PQexitPipelineMode)(conn);
}
int PQpipelineSync(PGconn* conn)
{
    return ZEM_PQ(PQpipelineSync)(conn);
}

} // extern "C"
