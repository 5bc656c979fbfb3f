#include "DBEdit.h"

#include "data/DataSource.h"
#include "data/Dataset.h"

DBEdit::DBEdit(QWidget* parent)
    : QLineEdit(parent)
{
    setReadOnly(true);
}

void DBEdit::setDataSource(DataSource* source, const QString& fieldName)
{
    if (source_)
        disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    fieldName_ = fieldName;
    if (source_) {
        connect(source_, &DataSource::dataSetChanged, this, &DBEdit::showValue);
        connect(source_, &DataSource::recordChanged, this, &DBEdit::showValue);
    }
    showValue();
}

void DBEdit::showValue()
{
    Dataset* dataset = source_ ? source_->dataSet() : nullptr;
    const Field* field = dataset && dataset->active() ? dataset->findField(fieldName_) : nullptr;
    setText(field ? field->asString() : QString());
    setCursorPosition(0);
}
