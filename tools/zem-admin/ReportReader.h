#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QVariant>
#include <memory>

class AdminDatabase;
class Connection;

// The dialect of the engine a report reads, for the few expressions that differ.
enum class ReportDialect { Embedded, Postgres, SqlServer };

// Where a report's rows come from: the embedded file opened as its owner, or a connection
// through the program's engines (PostgreSQL, SQL Server, an embedded file under a login).
// Parameters are dates (QDate) and texts; each row comes back as its columns' values.
class ReportReader {
public:
    virtual ~ReportReader() = default;
    virtual ReportDialect dialect() const = 0;
    virtual QList<QVariantList> rows(const QString& sql, const QVariantList& values) = 0;
    // The queries of one report between these read one state of the database, so that its
    // rows and totals agree even while the desks write: one read transaction on the embedded
    // engine, a repeatable read on PostgreSQL. On SQL Server the queries read what is
    // committed, each at its own moment: a snapshot would need the database's
    // ALLOW_SNAPSHOT_ISOLATION, which the scripts leave to its administrator.
    virtual void beginReading() = 0;
    virtual void endReading() = 0;

    // The number of days from date expression `from` to `to`.
    QString dayDifference(const QString& from, const QString& to) const;
    // A JSON column as text.
    QString jsonText(const QString& column) const;
};

// The embedded file, opened directly as its owner: no login, no rights.
std::unique_ptr<ReportReader> embeddedOwnerReader(const QString& path);
// A connection string for Connection; the dialect is the engine's.
std::unique_ptr<ReportReader> connectionReader(const QString& connectionString,
                                               ReportDialect dialect);

// A value of a date column as a date, whichever way the engine handed it over.
QDate dateValue(const QVariant& value);
// A date-time column as "YYYY-MM-DD HH:MM:SS".
QString timeText(const QVariant& value);
