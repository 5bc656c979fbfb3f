/*
 * Lists a lookup dataset's rows, the result field as text and the key field as item data, and
 * selects by key.
 */
#include "LookupComboBox.h"

#include "data/Dataset.h"

LookupComboBox::LookupComboBox(const Field& lookupField, QWidget* parent)
    : QComboBox(parent)
    , lookupDataset_(*lookupField.lookupDataset())
    , keyFieldName_(lookupField.lookupKeyFieldName())
    , resultFieldName_(lookupField.lookupResultFieldName())
{
}

void LookupComboBox::showKey(const QVariant& key)
{
    clear();
    if (lookupDataset_.active()) {
        const Field& keyField = lookupDataset_.field(keyFieldName_);
        const Field& resultField = lookupDataset_.field(resultFieldName_);
        for (int row = 1; row <= lookupDataset_.rowCount(); ++row)
            addItem(valueText(lookupDataset_.valueAt(row, resultField), resultField.type()),
                    lookupDataset_.valueAt(row, keyField));
    }
    // findData() gives -1 for a key no row has, so an unknown key, like a null one, leaves nothing
    // selected.
    setCurrentIndex(key.isNull() ? -1 : findData(key));
}

void LookupComboBox::showPopup()
{
    // key() is evaluated before showKey() clears the list.
    showKey(key());
    QComboBox::showPopup();
}
