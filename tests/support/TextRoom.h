#pragma once

#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTableView>

// The room that a grid's title, cell or cell editor gives its text, measured as the style
// lays the text out, for tests that check that a text shows whole.

// A cell's text lies between margins of PM_FocusFrameHMargin + 1 on either side.
inline int cellRoom(const QTableView& grid, const QModelIndex& cell)
{
    const int margin = grid.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &grid) + 1;
    return grid.visualRect(cell).width() - 2 * margin;
}

// A title lies between margins of PM_HeaderMargin on either side.
inline int titleRoom(const QHeaderView& titles, int column)
{
    return titles.sectionSize(column) -
           2 * titles.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &titles);
}

// A drop-down's label lies in its edit field, less a pixel on either side; the rest is the
// frame and the arrow.
inline int dropDownRoom(const QComboBox& box)
{
    QStyleOptionComboBox option;
    option.initFrom(&box);
    option.editable = box.isEditable();
    option.frame = box.hasFrame();
    option.subControls = QStyle::SC_All;
    return box.style()
               ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &box)
               .width() -
           2;
}

// A line edit without a frame keeps 2 pixels on either side of its text and one for the cursor.
inline int lineEditRoom(const QLineEdit& edit)
{
    return edit.width() - 5;
}

// What is short of the room: empty when the text fits, else a line that says by how much.
inline QString shortfall(const QString& what, const QString& text, const QFont& font, int room)
{
    const int width = QFontMetrics(font).horizontalAdvance(text);
    if (width <= room)
        return {};
    return QStringLiteral("%1: «%2» is %3 wide, the room %4").arg(what, text).arg(width).arg(room);
}
