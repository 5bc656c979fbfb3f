#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

// The kinds of value a field or a statement parameter carries. A date counts as a date-time.
enum class FieldType { Integer, AutoIncrement, Float, Text, DateTime, Date };

QString fieldTypeName(FieldType type);
inline bool isDateTimeType(FieldType type)
{
    return type == FieldType::DateTime || type == FieldType::Date;
}
inline bool isIntegerType(FieldType type)
{
    return type == FieldType::Integer || type == FieldType::AutoIncrement;
}

// Values on the client: null is an invalid QVariant; integers are qint64, floats double,
// texts QString, dates and date-times QDateTime in local time.
QVariant normalizedValue(const QVariant& value, FieldType type);

// Null equals null and differs from every value (also from empty text); texts compare exactly,
// numbers and date-times by value.
bool sameValue(const QVariant& a, const QVariant& b);

// The workstation's short date format; dates are written day, month, year.
inline constexpr char kShortDateFormat[] = "dd.MM.yyyy";
inline constexpr char kLongTimeFormat[] = "hh:mm:ss";

// A value as the user reads it: a date-time shows its time only when it has one.
QString valueText(const QVariant& value, FieldType type);
// Parses what a user typed into a field of this type; empty text is null.
QVariant valueFromText(const QString& text, FieldType type);

// A positional statement parameter. A null still carries its type, so that the engine gets
// a typed null.
struct Parameter {
    QVariant value;
    FieldType type = FieldType::Text;

    static Parameter text(const QString& value) { return {value, FieldType::Text}; }
    static Parameter integer(qint64 value)
    {
        return {QVariant::fromValue(value), FieldType::Integer};
    }
    static Parameter dateTime(const QDateTime& value) { return {value, FieldType::DateTime}; }
    static Parameter null(FieldType type) { return {QVariant(), type}; }
};
