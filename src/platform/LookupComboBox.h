#pragma once

#include <QComboBox>
#include <QString>

class Dataset;
class Field;

// The choices of a lookup field: the result texts of its lookup dataset's records, in the
// dataset's current order, each with its key. The records are read anew whenever a key is shown
// and whenever the list opens, so a lookup dataset that was reloaded is offered as it is now.
class LookupComboBox : public QComboBox {
    Q_OBJECT

public:
    LookupComboBox(const Field& lookupField, QWidget* parent = nullptr);

    // Lists the choices and selects the one with this key; none when no record has it.
    void showKey(const QVariant& key);
    // The key of the chosen record; null when none is chosen.
    QVariant key() const { return currentData(); }

    void showPopup() override;

private:
    Dataset& lookupDataset_;
    QString keyFieldName_;
    QString resultFieldName_;
};
