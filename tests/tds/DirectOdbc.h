#pragma once

#include <QString>
#include <QStringList>
#ifdef Q_OS_WIN
// The ODBC headers need the types of windows.h before them.
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

// A bare ODBC connection to the test server through FreeTDS, beside the program's data layer:
// a client of its own, which sends a statement or a batch as the test writes it, as FreeTDS
// `tsql` or any other program with a login could.
class DirectOdbc {
public:
    DirectOdbc(quint16 port, const QString& login, const QString& password)
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        const QString text =
            QStringLiteral("DRIVER={FreeTDS};Server=127.0.0.1;Port=%1;Database=zem;UID={%2};"
                           "PWD={%3};TDS_Version=7.4;ClientCharset=UTF-8")
                .arg(port)
                .arg(braced(login), braced(password));
        if (!SQL_SUCCEEDED(SQLDriverConnectW(dbc_, nullptr, wide(text), SQL_NTS, nullptr, 0,
                                             nullptr, SQL_DRIVER_NOPROMPT)))
            error_ = diagnostics(SQL_HANDLE_DBC, dbc_);
        else
            connected_ = true;
    }
    ~DirectOdbc()
    {
        if (connected_)
            SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    DirectOdbc(const DirectOdbc&) = delete;
    DirectOdbc& operator=(const DirectOdbc&) = delete;

    bool connected() const { return connected_; }
    // The first diagnostic of the last failure: its message, as "[native] text".
    QString error() const { return error_; }

    bool execute(const QString& sql, bool prepared = false)
    {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
        SQLRETURN rc = prepared ? SQLPrepareW(stmt, wide(sql), SQL_NTS)
                                : SQLExecDirectW(stmt, wide(sql), SQL_NTS);
        if (prepared && SQL_SUCCEEDED(rc))
            rc = SQLExecute(stmt);
        const bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
        if (!ok)
            error_ = diagnostics(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return ok;
    }

    // The first column of the first row as an integer; -1 when there is none.
    int integer(const QString& sql)
    {
        const QStringList row = firstRow(sql);
        return row.isEmpty() ? -1 : row[0].toInt();
    }

    // The first row of the batch's first result that has columns, each column as text (NULL
    // as an empty text); empty when the batch fails or has no row.
    QStringList firstRow(const QString& sql)
    {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
        QStringList row;
        SQLRETURN rc = SQLExecDirectW(stmt, wide(sql), SQL_NTS);
        SQLSMALLINT columns = 0;
        while (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLNumResultCols(stmt, &columns)) && columns == 0)
            rc = SQLMoreResults(stmt);
        if (SQL_SUCCEEDED(rc) && columns > 0 && SQL_SUCCEEDED(SQLFetch(stmt))) {
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                SQLWCHAR value[1024] = {};
                SQLLEN indicator = 0;
                SQLGetData(stmt, c, SQL_C_WCHAR, value, sizeof value, &indicator);
                row << (indicator == SQL_NULL_DATA
                            ? QString()
                            : QString(reinterpret_cast<const QChar*>(value),
                                      int(std::min<SQLLEN>(indicator, sizeof value - 2) / 2)));
            }
        } else if (!SQL_SUCCEEDED(rc)) {
            error_ = diagnostics(SQL_HANDLE_STMT, stmt);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return row;
    }

private:
    static QString braced(const QString& value)
    {
        return QString(value).replace(u'}', QLatin1String("}}"));
    }
    static SQLWCHAR* wide(const QString& text)
    {
        return const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(text.utf16()));
    }
    static QString diagnostics(SQLSMALLINT type, SQLHANDLE handle)
    {
        SQLWCHAR state[6];
        SQLINTEGER native = 0;
        SQLWCHAR message[1024];
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message, 1024, &length)))
            return QStringLiteral("no diagnostic record");
        return QStringLiteral("[%1] ").arg(native) +
               QString(reinterpret_cast<const QChar*>(message), std::min<int>(length, 1023));
    }

    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
    QString error_;
};
