#include "Field.h"

#include "Dataset.h"

Field::Field(Dataset& dataset, QString name, FieldKind kind, FieldType type, int size)
    : dataset_(dataset)
    , name_(std::move(name))
    , kind_(kind)
    , type_(type)
    , size_(size)
{
}

QVariant Field::value() const
{
    const Dataset::Record* r = dataset_.activeRecord();
    if (!r)
        return {};
    const int position = dataset_.calculating_                     ? dataset_.calculatingPosition_
                         : dataset_.state_ == DatasetState::Insert ? -1
                                                                   : dataset_.current_;
    return dataset_.recordValue(*r, *this, position);
}

QVariant Field::oldValue() const
{
    if (kind_ != FieldKind::Data)
        return value();
    const Dataset::Record* r = dataset_.originalRecord();
    return r ? r->values.value(slot_) : QVariant();
}

bool Field::isNull() const
{
    const QVariant v = value();
    return !v.isValid() || v.isNull();
}

QString Field::asString() const
{
    return valueText(value(), type_);
}

qint64 Field::asInteger() const
{
    const QVariant v = value();
    if (!v.isValid() || v.isNull())
        return 0;
    return normalizedValue(v, FieldType::Integer).toLongLong();
}

double Field::asFloat() const
{
    return value().toDouble();
}

QDateTime Field::asDateTime() const
{
    return value().toDateTime();
}

void Field::setValue(const QVariant& value)
{
    dataset_.setFieldValue(*this, value);
}

void Field::setAsString(const QString& text)
{
    setValue(kind_ == FieldKind::Lookup ? QVariant(text) : valueFromText(text, type_));
}

void Field::setAsInteger(qint64 value)
{
    setValue(QVariant::fromValue(value));
}

void Field::setAsDateTime(const QDateTime& value)
{
    setValue(value);
}

void Field::clear()
{
    setValue(QVariant());
}
