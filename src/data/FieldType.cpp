#include "FieldType.h"

#include "Error.h"

#include <QLocale>
#include <cmath>
#include <optional>

QString fieldTypeName(FieldType type)
{
    switch (type) {
    case FieldType::Integer:
        return QStringLiteral("Integer");
    case FieldType::AutoIncrement:
        return QStringLiteral("AutoInc");
    case FieldType::Float:
        return QStringLiteral("Float");
    case FieldType::Text:
        return QStringLiteral("String");
    case FieldType::DateTime:
        return QStringLiteral("DateTime");
    case FieldType::Date:
        return QStringLiteral("Date");
    }
    return {};
}

namespace {

bool isNumber(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool isWholeNumber(const QVariant& v)
{
    return isNumber(v) && v.metaType().id() != QMetaType::Double &&
           v.metaType().id() != QMetaType::Float;
}

// The digits of text[from, from + count) as a number; -1 when one of them is no digit.
int digitsAt(const QString& text, qsizetype from, qsizetype count)
{
    int n = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c - u'0');
    }
    return n;
}

// The ISO forms the embedded engine stores, "yyyy-MM-dd" with an optional " HH:mm", ":ss" and
// ".zzz" (or "T" for the blank), read digit by digit: each date of a result passes here, and
// trying the formats one after another costs far more. Anything else, and a time that the
// local clock skips, is left to the general parser.
std::optional<QDateTime> isoDateTime(const QString& t)
{
    const qsizetype n = t.size();
    if (n < 10 || t[4] != u'-' || t[7] != u'-')
        return std::nullopt;
    const QDate date(digitsAt(t, 0, 4), digitsAt(t, 5, 2), digitsAt(t, 8, 2));
    if (!date.isValid() || digitsAt(t, 0, 4) < 0)
        return std::nullopt;
    if (n == 10)
        return date.startOfDay();
    if ((n != 16 && n != 19 && n != 23) || (t[10] != u' ' && t[10] != u'T') || t[13] != u':')
        return std::nullopt;
    if (n >= 19 && t[16] != u':')
        return std::nullopt;
    if (n == 23 && t[19] != u'.')
        return std::nullopt;
    const int hour = digitsAt(t, 11, 2);
    const int minute = digitsAt(t, 14, 2);
    const int second = n >= 19 ? digitsAt(t, 17, 2) : 0;
    const int msec = n == 23 ? digitsAt(t, 20, 3) : 0;
    if (hour < 0 || minute < 0 || second < 0 || msec < 0 || (n == 16 && t[10] == u'T'))
        return std::nullopt;
    const QTime time(hour, minute, second, msec);
    if (!time.isValid())
        return std::nullopt;
    const QDateTime dt(date, time);
    if (!dt.isValid() || dt.time() != time)
        return std::nullopt;
    return dt;
}

} // namespace

QVariant normalizedValue(const QVariant& value, FieldType type)
{
    if (!value.isValid() || value.isNull())
        return {};
    switch (type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement:
        if (isWholeNumber(value))
            return QVariant::fromValue(value.toLongLong());
        if (value.metaType().id() == QMetaType::Double) {
            const double d = value.toDouble();
            if (std::trunc(d) == d && std::abs(d) < 9.2e18)
                return QVariant::fromValue(static_cast<qint64>(d));
        }
        return valueFromText(value.toString(), type);
    case FieldType::Float:
        if (isNumber(value))
            return value.toDouble();
        return valueFromText(value.toString(), type);
    case FieldType::Text:
        return value.toString();
    case FieldType::DateTime:
    case FieldType::Date: {
        QDateTime dt;
        if (value.metaType().id() == QMetaType::QDateTime)
            dt = value.toDateTime();
        else if (value.metaType().id() == QMetaType::QDate)
            dt = value.toDate().startOfDay();
        else
            return valueFromText(value.toString(), type);
        if (type == FieldType::Date)
            dt = dt.date().startOfDay();
        return dt;
    }
    }
    return value;
}

bool sameValue(const QVariant& a, const QVariant& b)
{
    const bool aNull = !a.isValid() || a.isNull();
    const bool bNull = !b.isValid() || b.isNull();
    if (aNull || bNull)
        return aNull == bNull;
    if (isWholeNumber(a) && isWholeNumber(b))
        return a.toLongLong() == b.toLongLong();
    if (isNumber(a) && isNumber(b))
        return a.toDouble() == b.toDouble();
    if (a.metaType().id() == QMetaType::QDateTime && b.metaType().id() == QMetaType::QDateTime)
        return a.toDateTime() == b.toDateTime();
    if (a.metaType().id() == QMetaType::QString && b.metaType().id() == QMetaType::QString)
        return a.toString() == b.toString();
    return a.metaType() == b.metaType() && a == b;
}

QString valueText(const QVariant& value, FieldType type)
{
    if (!value.isValid() || value.isNull())
        return {};
    switch (type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement:
        return QString::number(value.toLongLong());
    case FieldType::Float:
        return QString::number(value.toDouble(), 'g', 15);
    case FieldType::Text:
        return value.toString();
    case FieldType::DateTime:
    case FieldType::Date: {
        const QDateTime dt = value.toDateTime();
        if (type == FieldType::Date || dt.time() == QTime(0, 0))
            return dt.toString(QLatin1String(kShortDateFormat));
        return dt.toString(QLatin1String(kShortDateFormat) + u' ' + QLatin1String(kLongTimeFormat));
    }
    }
    return value.toString();
}

QVariant valueFromText(const QString& text, FieldType type)
{
    if (text.isEmpty())
        return {};
    bool ok = false;
    switch (type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement: {
        const qint64 n = text.trimmed().toLongLong(&ok);
        if (!ok)
            throw DatabaseError(QStringLiteral("«%1» — не целое число.").arg(text));
        return QVariant::fromValue(n);
    }
    case FieldType::Float: {
        QString t = text.trimmed();
        t.replace(u',', u'.');
        const double d = t.toDouble(&ok);
        if (!ok || !std::isfinite(d))
            throw DatabaseError(QStringLiteral("«%1» — не число.").arg(text));
        return d;
    }
    case FieldType::Text:
        return text;
    case FieldType::DateTime:
    case FieldType::Date: {
        const QString t = text.trimmed();
        if (const std::optional<QDateTime> iso = isoDateTime(t))
            return type == FieldType::Date ? iso->date().startOfDay() : *iso;
        static const char* const formats[] = {"dd.MM.yyyy hh:mm:ss.zzz", "dd.MM.yyyy hh:mm:ss",
                                              "dd.MM.yyyy hh:mm",        "dd.MM.yyyy",
                                              "yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd HH:mm:ss",
                                              "yyyy-MM-ddTHH:mm:ss.zzz", "yyyy-MM-ddTHH:mm:ss",
                                              "yyyy-MM-dd HH:mm",        "yyyy-MM-dd"};
        for (const char* format : formats) {
            const QDateTime dt = QDateTime::fromString(t, QLatin1String(format));
            if (dt.isValid())
                return type == FieldType::Date ? dt.date().startOfDay() : dt;
        }
        throw DatabaseError(
            QStringLiteral("«%1» — не дата. Дата пишется как ДД.ММ.ГГГГ.").arg(text));
    }
    }
    return text;
}
