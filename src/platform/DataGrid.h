#pragma once

#include "DataGridColumn.h"

#include <QHash>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTableView>
#include <functional>

class CellDelegate;
class ChoiceWidth;
class DataSource;
class DatasetModel;
class Field;

// A grid of a data source's records, one row each, in the columns given. A row indicator left
// of the first column marks the current record; the columns together fill the grid's width,
// each wide enough for its title and its longest entry where the width allows, and there is
// never a vertical scroll bar. The current cell of an editable column always shows its
// editor. What the editor holds goes into its field when the cell is left, when a drop-down
// choice is made and when the record is about to be posted; editing a browsed record puts it
// into edit state first. A value the field refuses keeps the cell and its editor as they are,
// and the data layer's error goes to the application's handler.
//
// Keys: Tab and Enter move to the next cell, from the last column to the first of the next
// record, and from the last record's last column append a record; with Shift they move back.
// Up and Down move between records, Down from the last one appends; Insert inserts a record.
// The grid never deletes a record.
class DataGrid : public QTableView {
    Q_OBJECT

public:
    explicit DataGrid(QWidget* parent = nullptr);

    void setDataSource(DataSource* source);
    void setColumns(const QList<DataGridColumn>& columns);
    // The colour of the grid where there are no cells; the cells are white.
    void setBackgroundColor(const QColor& color);
    // The font of the column titles; the cells have the grid's font.
    void setTitleFont(const QFont& font);
    // Shares the grid's width among the columns again, as after a change of the list that a
    // drop-down offers. A column's longest entry is the widest of its title, the texts of the
    // records it has room to show and, where its cells are edited with a drop-down, every
    // choice the drop-down offers. Where all of them fit, each column gets what it needs and
    // the others share the rest in proportion to their widths; where they do not, the whole
    // columns keep theirs and the columns of the longest texts give way down to a common
    // width, so that only what cannot fit is cut, and by as little as it can be.
    void fitColumns();

    // The current column, counting the row indicator as column 0, so that the first column is
    // 1. The grid keeps it while it shows no record.
    int selectedIndex() const { return column_ + 1; }
    // Makes the column current, in the current record if there is one, else when the next is
    // shown.
    void setSelectedIndex(int index);

    // Runs for each key pressed in the grid or in its cell editor before the grid handles it,
    // and returns true to swallow it. It may post, cancel or close the dataset, disable the grid
    // and move the focus away: a key it does not swallow is handled afterwards all the same.
    // Shift+Tab may arrive as Qt::Key_Backtab.
    std::function<bool(QKeyEvent*)> OnKeyDown;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

protected slots:
    void commitData(QWidget* editor) override;

private:
    // The key hook, then the grid's own keys; true when the key is used up.
    bool handleKey(QKeyEvent* key);
    void nextCell();
    void previousCell();
    void moveToCell(int row, int column);
    void nextRecord();
    void previousRecord();
    void insertRecord();

    QWidget* cellEditor() const;
    void commitCellEditor();
    void openCellEditor(const QModelIndex& cell);
    void closeCellEditor();

    void showAnew();
    // The width that shows a column's title and longest entry whole.
    int neededWidth(int column) const;
    // The width of a cell that shows the text whole, the grid line beside it included.
    int cellWidth(const QString& text) const;
    // The width of a cell whose drop-down shows a text of this width whole.
    int dropDownCellWidth(int textWidth) const;
    // What a lookup field's column asks of its list, made when first needed.
    ChoiceWidth& choiceWidth(const Field& lookup) const;
    // Measures the lists of the lookup columns that are edited, as soon as they are read.
    void watchChoices();
    // Forgets the measured widths, after a change of the fonts, the style or the columns.
    void forgetWidths();

    DatasetModel* model_;
    CellDelegate* delegate_;
    QPointer<DataSource> source_;
    QPersistentModelIndex editedCell_;
    // The longest choice of each drop-down list, kept until the list changes: a list of a
    // university's teachers has thousands, and the columns are fitted again whenever the grid's
    // dataset opens, moves or ends an edit.
    mutable QList<ChoiceWidth*> choiceWidths_;
    // The widths of the titles and of the texts measured, which the columns are fitted to a few
    // times for each record shown: laying out a text takes tens of microseconds, and the titles
    // never change, nor do most of the texts from one record to the next.
    mutable QList<int> titleWidths_;
    mutable QHash<QString, int> cellWidths_;
    // The current column; 0 is the first column after the row indicator.
    int column_ = 0;
};
