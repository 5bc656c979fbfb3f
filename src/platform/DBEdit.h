#pragma once

#include <QLineEdit>
#include <QPointer>

class DataSource;
class Field;

// A read-only edit that shows one field of its data source's current record; its frames are
// kept as drawn (keepDrawnFrames).
class DBEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit DBEdit(QWidget* parent = nullptr);

    void setDataSource(DataSource* source, const QString& fieldName);

private:
    void showValue();

    QPointer<DataSource> source_;
    QString fieldName_;
};
