#pragma once

#include "SqlServerError.h"
#include "TdsWire.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <memory>

class Connection;

// One result of a statement, read row by row as the client takes them.
class ResultCursor {
public:
    virtual ~ResultCursor() = default;
    // The columns, in SQL Server's types; empty for a statement without rows.
    virtual const QList<tds::Column>& columns() const = 0;
    // The next row, false at the end.
    virtual bool next(QVariantList& row) = 0;
    // Rows the statement changed; -1 where it changes none.
    virtual qint64 rowsAffected() const = 0;
};

// A session's database behind the test server: an embedded database opened through the
// program's own data layer under the client's login, so that the login, its rights and the
// procedures are the ones the embedded engine enforces. Refusals come out as SQL Server's.
class TdsDatabase {
public:
    // Signs in; refuses with SQL Server's 18456 as the embedded engine refuses the login.
    TdsDatabase(const QString& file, const QString& login, const QString& password);
    ~TdsDatabase();
    TdsDatabase(const TdsDatabase&) = delete;
    TdsDatabase& operator=(const TdsDatabase&) = delete;

    // One statement of the embedded engine's SQL with positional parameters.
    std::unique_ptr<ResultCursor> run(const QString& sql, const QList<tds::TypedValue>& parameters);
    // A procedure of the database by its name, with positional parameters.
    std::unique_ptr<ResultCursor> call(const QString& procedure,
                                       const QList<tds::TypedValue>& parameters);
    // Ends the session's transaction, if one is open, as SQL Server's XACT_ABORT does at an
    // error.
    void rollBackTransaction();
    // The session's date order ("dmy", "mdy").
    void setDateFormat(const QString& order);
    // The primary key columns of a table in key order, read from the catalog as sp_pkeys
    // does, which needs no right on the table.
    QStringList primaryKey(const QString& table) const;

private:
    SqlServerError translated(const QString& embeddedMessage) const;

    std::unique_ptr<Connection> connection_;
    QString file_;
    QString catalog_;
};

namespace sqlserver {

// The collation under which SQL Server compares nvarchar by default on the university's servers,
// Cyrillic_General_CI_AS: letter case and trailing blanks do not count. Registered under that
// name on every SQLite connection that the process opens from then on (the test server's and
// the test's own), so that a database whose text columns declare it compares its texts as SQL
// Server does; a comparison that relies on an exact match then shows.
extern const char* const kServerCollation;
void registerServerCollation();
// The schema script with every VARCHAR column that declares no collation of its own declared
// with the server's.
QString withServerCollation(const QString& schema);
// Declares the server's collation on every VARCHAR column of a database file that declares
// none of its own, in place, and rebuilds its indexes by it; throws when the file is not whole
// afterwards. Only connections of this process (registerServerCollation) can read the
// columns afterwards.
void collateAsServer(const QString& databaseFile);

} // namespace sqlserver
