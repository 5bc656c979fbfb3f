#pragma once

#include <QString>

// One column of a DataGrid: the field it shows, its title and how its cells are edited. Every
// member has an initializer, so that a column may be written as {field, title, width}.
struct DataGridColumn {
    QString fieldName{};
    QString title{};
    // Relative to the other columns': together the columns always fill the grid's width.
    // kFitsItsValues makes the column as wide as its title and the longest value that its
    // list offers, and the other columns share the rest.
    int width = 64;
    static constexpr int kFitsItsValues = 0;
    bool readOnly = false;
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
