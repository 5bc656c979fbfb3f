#pragma once

#include <QString>

// One column of a DataGrid: the field it shows, its title and how its cells are edited. Every
// member has an initializer, so that a column may be written as {field, title, width}.
struct DataGridColumn {
    QString fieldName{};
    QString title{};
    // Relative to the other columns': together the columns always fill the grid's width, and
    // where their texts leave room they share it in these proportions (DataGrid::fitColumns).
    int width = 64;
    bool readOnly = false;
    // Never narrower than its title and longest entry, also where not every column fits: the
    // others give way. A column with a display format always keeps its text whole.
    bool whole = false;
    // The width of a lookup column's list; 0 leaves it as wide as the column.
    int dropDownWidth = 0;
    // How a date-time is shown: d day, m month, y year, h hour, n minute, s second, each
    // letter repeated as in "dd.mm.yyyy "; every other character stands for itself. Empty
    // shows a value as the data layer writes it.
    QString displayFormat{};
    // The input mask of the cell editor, in QLineEdit's notation ("##.##.####": digits
    // between fixed dots).
    QString editMask{};
};
