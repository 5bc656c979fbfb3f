/*
 * Runs a report's SQL on different engines and hides their differences. One reader works on an
 * embedded file through AdminDatabase, the other on a Connection with a given dialect; both open
 * their database in the constructor and return all rows in memory. The base class supplies SQL
 * fragments that depend on the dialect, and two free functions bring date values to one form,
 * whichever type the engine returned.
 */
#include "ReportReader.h"

#include "AdminDatabase.h"
#include "data/Connection.h"

#include <QDateTime>

namespace {

class EmbeddedOwnerReader : public ReportReader {
public:
    explicit EmbeddedOwnerReader(const QString& path)
        : db_(path, AdminDatabase::Opening::ExistingFile)
    {
        // A report only reads: the file is never written, whatever a statement asks.
        db_.run(QStringLiteral("PRAGMA query_only = ON"));
    }

    ReportDialect dialect() const override { return ReportDialect::Embedded; }
    void beginReading() override { db_.run(QStringLiteral("BEGIN")); }
    void endReading() override { db_.run(QStringLiteral("COMMIT")); }

    QList<QVariantList> rows(const QString& sql, const QVariantList& values) override
    {
        QVariantList bound;
        // Dates are bound as ISO text, such as 2024-03-05; other values pass unchanged and in the
        // same order.
        for (const QVariant& value : values)
            bound << (value.metaType().id() == QMetaType::QDate
                          ? QVariant(value.toDate().toString(Qt::ISODate))
                          : value);
        return db_.rows(sql, bound);
    }

private:
    AdminDatabase db_;
};

class ConnectionReader : public ReportReader {
public:
    ConnectionReader(const QString& connectionString, ReportDialect dialect)
        : dialect_(dialect)
    {
        c_.setConnectionString(connectionString);
        c_.open();
    }

    ReportDialect dialect() const override { return dialect_; }
    void beginReading() override
    {
        // SQL Server gets no transaction here, so endReading() must leave it out too, or its
        // COMMIT would have nothing to end.
        if (dialect_ == ReportDialect::Postgres)
            c_.execute(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
        else if (dialect_ == ReportDialect::Embedded)
            c_.execute(QStringLiteral("BEGIN"));
    }
    void endReading() override
    {
        if (dialect_ != ReportDialect::SqlServer)
            c_.execute(QStringLiteral("COMMIT"));
    }

    QList<QVariantList> rows(const QString& sql, const QVariantList& values) override
    {
        QList<Parameter> parameters;
        // Whatever is not a date is sent as text, numbers included.
        for (const QVariant& value : values)
            parameters << (value.metaType().id() == QMetaType::QDate
                               ? Parameter{QDateTime(value.toDate(), QTime()), FieldType::Date}
                               : Parameter::text(value.toString()));
        Result result = c_.run(sql, parameters);
        QList<QVariantList> all;
        while (result.next()) {
            QVariantList row;
            for (int i = 0; i < result.columnCount(); ++i)
                row << result.value(i);
            all << row;
        }
        return all;
    }

private:
    Connection c_;
    ReportDialect dialect_;
};

} // namespace

// From 1 March to 5 March gives 4, and a negative number the other way round. The expressions are
// pasted in without brackets, so a compound one must bring its own. On PostgreSQL both must be of
// type date, as only their difference is a plain integer.
QString ReportReader::dayDifference(const QString& from, const QString& to) const
{
    switch (dialect()) {
    case ReportDialect::Embedded:
        return QStringLiteral("CAST(julianday(%2) - julianday(%1) AS INTEGER)").arg(from, to);
    case ReportDialect::Postgres:
        return QStringLiteral("(%2 - %1)").arg(from, to);
    case ReportDialect::SqlServer:
        break;
    }
    return QStringLiteral("DATEDIFF(day, %1, %2)").arg(from, to);
}

// Only PostgreSQL needs the cast; elsewhere the column's name is returned as it is.
QString ReportReader::jsonText(const QString& column) const
{
    return dialect() == ReportDialect::Postgres ? QStringLiteral("CAST(%1 AS text)").arg(column)
                                                : column;
}

std::unique_ptr<ReportReader> embeddedOwnerReader(const QString& path)
{
    return std::make_unique<EmbeddedOwnerReader>(path);
}

std::unique_ptr<ReportReader> connectionReader(const QString& connectionString,
                                               ReportDialect dialect)
{
    return std::make_unique<ConnectionReader>(connectionString, dialect);
}

QDate dateValue(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::QDate:
        return value.toDate();
    case QMetaType::QDateTime:
        return value.toDateTime().date();
    default:
        // Takes the date part of a text: "2024-03-05 14:20:00" is cut to "2024-03-05". An empty or
        // malformed text gives an invalid QDate, which the caller can test.
        return QDate::fromString(value.toString().left(10), Qt::ISODate);
    }
}

QString timeText(const QVariant& value)
{
    if (value.metaType().id() == QMetaType::QDateTime)
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Cuts off fractions and zone: "2024-03-05T14:20:00.123" becomes "2024-03-05 14:20:00". A text
    // with the date alone stays as it is.
    return value.toString().left(19).replace(u'T', u' ');
}
