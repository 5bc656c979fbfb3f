#pragma once

#include "DataGridColumn.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>

class DataSource;
class Dataset;
class Field;

// The records of a data source's dataset as rows and the fields that a grid's columns name as
// columns. It follows the data source: whenever the dataset opens, closes, moves or starts or
// ends a record, every row is shown anew, by a reset where the number of rows changed and as a
// change of every row's data otherwise. The vertical header marks the current record.
class DatasetModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit DatasetModel(QObject* parent = nullptr);

    void setDataSource(DataSource* source);
    void setColumns(const QList<DataGridColumn>& columns);
    const QList<DataGridColumn>& columns() const { return columns_; }

    // The dataset while it is open; null otherwise.
    Dataset* activeDataset() const;
    // The field a column shows; null while the dataset is closed or has no such field.
    Field* field(int column) const;
    // The row of the current record, or of the record being inserted; -1 when there is none.
    int currentRow() const;
    // Whether the cells of a column are edited: false while the dataset is closed.
    bool isEditable(int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // Display: the value as its column shows it. Edit: the value itself; for a lookup column the
    // key that selects it.
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Writes a value (for a lookup column its key) into the current record, putting a browsed
    // dataset into edit state first. Text is read as a value of the field's type; the data
    // layer's error escapes for text that is none, and the field keeps its value.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    // Every row was shown anew, after the reset or the change of their data.
    void shownAnew();

private:
    // The field that editing a column writes: a lookup column writes its key field.
    Field& writtenField(Field& shown) const;
    QString displayText(const DataGridColumn& column, const Field& field,
                        const QVariant& value) const;

    void showAnew();
    void showCurrentRecordChanged();
    void showStateChanged();

    QPointer<DataSource> source_;
    QList<DataGridColumn> columns_;
    // Rows change only when everything is shown anew, as the model's users require.
    int rows_ = 0;
};
