#pragma once

#include <QCache>
#include <QGlyphRun>
#include <QList>
#include <QStyledItemDelegate>
#include <functional>

class DatasetModel;
class QKeyEvent;

// Edits the cells of a DataGrid: a drop-down of choices for a lookup field, a line edit with
// the column's input mask for any other. The grid decides when an editor's value goes into its
// field and what the keys pressed in an editor do: each key press reaches the grid's key
// handler before the editor sees it, and an editor that loses the focus keeps what it holds.
class CellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // Handles a key pressed in an editor; true when the editor must not see it.
    using KeyHandler = std::function<bool(QKeyEvent*)>;

    CellDelegate(const DatasetModel& model, KeyHandler keys, QObject* parent = nullptr);

    // As QStyledItemDelegate paints, but a text of one line that fits its cell is laid out once
    // and kept: the grid is drawn anew whenever it is enabled or disabled, and laying out a
    // cell's text, which the style does several times for each drawing, costs more than the
    // rest of the grid's drawing.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    // Writes what the user changed into the model; the model's error for a value that the
    // field refuses escapes, and the editor keeps what was typed.
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* editor, QEvent* event) override;

private:
    void commitChoice();

    // A text laid out in one line: its glyphs as placed, the line's height.
    struct LaidOut {
        QList<QGlyphRun> glyphs;
        qreal height = 0;
        bool fits = false;
    };
    // The laid-out text, or null where it does not fit one line of `width`.
    const LaidOut* laidOut(const QStyleOptionViewItem& option, int width) const;

    const DatasetModel& model_;
    KeyHandler keys_;
    mutable QCache<QString, LaidOut> layouts_{256};
};
