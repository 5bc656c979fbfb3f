/*
 * Lets SQL statements on a SQLite connection count the days between two date texts, read in a
 * day/month order that another SQL function sets. Both functions receive the same
 * SessionDateFormat as their user data, so an order set by one statement governs later differences
 * on that connection until it is set again.
 */
#include "SqliteFunctions.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <sqlite3.h>

namespace {

enum class DateOrder { MonthDayYear, DayMonthYear };

struct SessionDateFormat {
    DateOrder order = DateOrder::MonthDayYear;
};

// Reads a date text the way the session's date format says; ISO texts ("2026-03-02") are
// read alike in every format. An invalid date gives an invalid QDate.
QDate readDate(const QString& text, DateOrder order)
{
    // Neither pattern is anchored at the end, so a time after the date is ignored: "2026-03-02
    // 23:59" reads as 2 March.
    static const QRegularExpression iso(QStringLiteral(R"(^\s*(\d{4})-(\d{1,2})-(\d{1,2}))"));
    static const QRegularExpression local(
        QStringLiteral(R"(^\s*(\d{1,2})[./-](\d{1,2})[./-](\d{2,4}))"));
    if (const auto m = iso.match(text); m.hasMatch())
        return QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (const auto m = local.match(text); m.hasMatch()) {
        int first = m.captured(1).toInt();
        int second = m.captured(2).toInt();
        int year = m.captured(3).toInt();
        // Two-digit years pivot at 50: "49" becomes 2049 and "50" becomes 1950.
        if (m.captured(3).size() <= 2)
            year += year < 50 ? 2000 : 1900;
        // "03/02/26" is 3 February 2026 under DayMonthYear and 2 March 2026 under MonthDayYear.
        return order == DateOrder::DayMonthYear ? QDate(year, second, first)
                                                : QDate(year, first, second);
    }
    return {};
}

QString argumentText(sqlite3_value* v)
{
    // The text is fetched before its byte count, because this call may convert the value to UTF-8
    // and so change its length.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return QString::fromUtf8(text, sqlite3_value_bytes(v));
}

void setDateFormat(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    auto* format = static_cast<SessionDateFormat*>(sqlite3_user_data(ctx));
    const QString order = argumentText(argv[0]).trimmed().toLower();
    if (order == u"dmy")
        format->order = DateOrder::DayMonthYear;
    else if (order == u"mdy")
        format->order = DateOrder::MonthDayYear;
    else {
        // An unknown order fails the statement and leaves the earlier format in force.
        sqlite3_result_error(ctx, "SET DATEFORMAT: only dmy and mdy are supported", -1);
        return;
    }
    sqlite3_result_null(ctx);
}

void dateDiffDay(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // NULL is answered before any parsing, since argumentText would turn it into an empty text and
    // the call would end in the conversion error.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* format = static_cast<SessionDateFormat*>(sqlite3_user_data(ctx));
    const QDate from = readDate(argumentText(argv[0]), format->order);
    const QDate to = readDate(argumentText(argv[1]), format->order);
    if (!from.isValid() || !to.isValid()) {
        sqlite3_result_error(ctx,
                             "Conversion failed when converting date and/or time from "
                             "character string.",
                             -1);
        return;
    }
    // Signed: from 2026-02-28 to 2026-03-02 gives 2, the reverse gives -2.
    sqlite3_result_int64(ctx, from.daysTo(to));
}

} // namespace

void registerSqliteFunctions(sqlite3* db)
{
    auto* format = new SessionDateFormat;
    // The second registration shares the state; only the first one frees it with the connection.
    sqlite3_create_function_v2(db, "zem_set_dateformat", 1, SQLITE_UTF8, format, setDateFormat,
                               nullptr, nullptr,
                               [](void* p) { delete static_cast<SessionDateFormat*>(p); });
    // Not flagged deterministic: the same two texts can give another count once the format
    // changes.
    sqlite3_create_function_v2(db, "zem_datediff_day", 2, SQLITE_UTF8, format, dateDiffDay, nullptr,
                               nullptr, nullptr);
}
