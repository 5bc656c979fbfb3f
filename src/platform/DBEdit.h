#pragma once

#include <QLineEdit>
#include <QPointer>

class DataSource;
class Field;

// Keeps the frame of a line edit or a group box as the style draws it, once for each size and
// look, and draws the kept one: a wide edit's rounded, smoothed frame costs more to draw than
// the rest of a window's change when a sheet is registered or saved, and the group box around
// an edit is drawn again with it.
void keepDrawnFrames(QWidget& widget);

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
