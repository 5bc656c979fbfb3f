#pragma once

#include "desk/Unit1.h"
#include "platform/DataGrid.h"

#include <QLineEdit>
#include <QtTest>

// The main window as the clerk works it, from the keyboard: the sheet number typed and Enter,
// then Enter through the grade grid's columns, the last of which saves.
class MainWindowKeys {
public:
    explicit MainWindowKeys(TForm1& window)
        : window_(window)
    {
    }

    DataGrid* grid() const { return window_.findChild<DataGrid*>("DBGridEh3"); }
    QLineEdit* sheetEdit() const { return window_.findChild<QLineEdit*>("Edit2"); }

    void enterSheet(int sheet) const
    {
        sheetEdit()->setText(QString::number(sheet));
        QTest::keyClick(sheetEdit(), Qt::Key_Return);
    }
    // To the last column, where the next Enter asks whether to save.
    void moveToLastColumn() const
    {
        while (grid()->selectedIndex() < kLastColumn)
            QTest::keyClick(grid(), Qt::Key_Return);
    }
    void save() const
    {
        moveToLastColumn();
        QTest::keyClick(grid(), Qt::Key_Return);
    }

private:
    static constexpr int kLastColumn = 8;
    TForm1& window_;
};
