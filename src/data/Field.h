#pragma once

#include "FieldType.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

class Dataset;

enum class FieldKind { Data, Lookup, Calculated };

// One field of a dataset. Its values are those of the dataset's active record: the current
// record, or the one whose calculated fields are being computed.
class Field {
public:
    const QString& name() const { return name_; }
    FieldKind kind() const { return kind_; }
    FieldType type() const { return type_; }
    int size() const { return size_; }
    bool isDateTime() const { return isDateTimeType(type_); }
    Dataset& dataset() const { return dataset_; }
    int index() const { return index_; }

    bool readOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly) { readOnly_ = readOnly; }

    // A lookup field shows the result field of the lookup dataset's record whose key field
    // equals this dataset's key field.
    const QString& keyFieldName() const { return keyFieldName_; }
    Dataset* lookupDataset() const { return lookupDataset_; }
    const QString& lookupKeyFieldName() const { return lookupKeyFieldName_; }
    const QString& lookupResultFieldName() const { return lookupResultFieldName_; }

    QVariant value() const;
    // The value before the current edit; null for a record being inserted.
    QVariant oldValue() const;
    bool isNull() const;
    QString asString() const;
    qint64 asInteger() const;
    double asFloat() const;
    QDateTime asDateTime() const;

    void setValue(const QVariant& value);
    void setAsString(const QString& text);
    void setAsInteger(qint64 value);
    void setAsDateTime(const QDateTime& value);
    void clear();

private:
    friend class Dataset;
    Field(Dataset& dataset, QString name, FieldKind kind, FieldType type, int size);

    Dataset& dataset_;
    QString name_;
    FieldKind kind_;
    FieldType type_;
    int size_;
    bool readOnly_ = false;
    bool declared_ = true;
    int index_ = -1;
    int slot_ = -1;   // in the record's data or calculated values
    int column_ = -1; // in the open result
    QString keyFieldName_;
    Dataset* lookupDataset_ = nullptr;
    QString lookupKeyFieldName_;
    QString lookupResultFieldName_;
};
