#include "DBEdit.h"

#include "KeptDrawings.h"
#include "data/DataSource.h"
#include "data/Dataset.h"

DBEdit::DBEdit(QWidget* parent)
    : QLineEdit(parent)
{
    keepDrawnFrames(*this);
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
    const QString text = field ? field->asString() : QString();
    // Setting the same text again would repaint the edit, and its frame costs more to paint than
    // the rest of the window's change on a save: the record's values stay as they were posted.
    if (text == this->text() && cursorPosition() == 0 && !hasSelectedText())
        return;
    setText(text);
    setCursorPosition(0);
}
