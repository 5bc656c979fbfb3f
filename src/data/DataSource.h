#pragma once

#include <QObject>

class Dataset;
class Field;

// Links a dataset to the widgets that show it; they follow its signals.
class DataSource : public QObject {
    Q_OBJECT
public:
    explicit DataSource(QObject* parent = nullptr)
        : QObject(parent)
    {
    }
    ~DataSource() override;

    void setDataSet(Dataset* dataset);
    Dataset* dataSet() const { return dataset_; }

signals:
    // Opened, closed, sorted, moved, a record added or its edit ended: show everything anew.
    void dataSetChanged();
    // A value of the current record changed (field is null when several did).
    void recordChanged(Field* field);
    void stateChanged();
    // A post is about to write the current record: widgets hand over what they still hold.
    void updateRecord();

private:
    friend class Dataset;
    Dataset* dataset_ = nullptr;
};
