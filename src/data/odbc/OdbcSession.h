#pragma once

// What the files of the SQL Server engine share: the session and its handles, the wide texts
// of the ODBC API, and the diagnostics of a failed call. Not for use outside this folder.

#include "OdbcEngine.h"

#include "data/Error.h"

#include <QList>
#include <QString>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the wide ODBC API speaks UTF-16");

class OdbcCursor;

namespace odbc {

// A text as the wide calls take it, valid while `text` lives unchanged. The ODBC API declares
// its input texts writable though it never writes them: `text` is the caller's own copy.
SQLWCHAR* wide(QString& text);
QString fromWide(const SQLWCHAR* text, qsizetype length);

struct Diagnostic {
    QString state;
    SQLINTEGER native = 0;
    QString message;
};

// Every diagnostic record of a handle, in order.
QList<Diagnostic> diagnosticsOf(SQLSMALLINT handleType, SQLHANDLE handle);

// Whether a diagnostic says that the link to the server broke: class 08, or the driver's own
// general error without a server's number, which is how FreeTDS reports the first write to
// a server that has gone (a server's own refusal always carries its number).
bool breaksTheLink(const Diagnostic& d);

// The error for a failed call: the texts of all its records, what kind of refusal it was, and
// a clerk's text where waiting was what failed.
DatabaseError failureOf(const QList<Diagnostic>& records);

} // namespace odbc

// The connection and its handles; shared with the cursors, which may outlive the engine.
class OdbcEngine::Session {
public:
    // Connects with the values of a connection string, or throws the sign-in's failure as the
    // clerk can act on it.
    static std::shared_ptr<Session> connect(const ConnectionParameters& parameters);

    ~Session();

    // The failure that a handle's diagnostics report; a broken link is kept in linkFailed.
    DatabaseError failure(SQLSMALLINT handleType, SQLHANDLE handle);

    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;
    bool datesAsText = false;
    // A failure named the link to the server as broken.
    bool linkFailed = false;
    // The one statement whose results the server may still be sending: a connection carries
    // one at a time, so the next statement ends it.
    OdbcCursor* active = nullptr;
};
