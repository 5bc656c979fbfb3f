#include "CellDelegate.h"

#include "DatasetModel.h"
#include "LookupComboBox.h"
#include "data/Field.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace {

// What the user entered; an input mask's fixed characters alone are an empty entry.
QString enteredText(const QLineEdit& edit)
{
    const QString text = edit.text();
    const bool blank =
        !edit.inputMask().isEmpty() &&
        std::none_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
    return blank ? QString() : text;
}

} // namespace

CellDelegate::CellDelegate(const DatasetModel& model, KeyHandler keys, QObject* parent)
    : QStyledItemDelegate(parent)
    , model_(model)
    , keys_(std::move(keys))
{
}

QWidget* CellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                    const QModelIndex& index) const
{
    // Only editable cells get an editor, and only a cell whose field exists is editable.
    const Field& field = *model_.field(index.column());
    const DataGridColumn& column = model_.columns()[index.column()];
    QWidget* editor = nullptr;
    if (field.kind() == FieldKind::Lookup) {
        auto* box = new LookupComboBox(field, parent);
        if (column.dropDownWidth > 0)
            box->view()->setMinimumWidth(column.dropDownWidth);
        connect(box, &QComboBox::activated, this, &CellDelegate::commitChoice);
        editor = box;
    } else {
        auto* edit = new QLineEdit(parent);
        edit->setFrame(false);
        if (!column.editMask.isEmpty())
            edit->setInputMask(column.editMask.contains(u';')
                                   ? column.editMask
                                   : column.editMask + QStringLiteral(";_"));
        editor = edit;
    }
    // The editor has its cell's colour, not the grid's.
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Base, index.data(Qt::BackgroundRole).value<QColor>());
    editor->setPalette(palette);
    return editor;
}

namespace {

// How the style lays out a cell's text.
QTextOption cellTextOption(const QStyleOptionViewItem& option)
{
    QTextOption text;
    text.setWrapMode(option.features & QStyleOptionViewItem::WrapText ? QTextOption::WordWrap
                                                                      : QTextOption::ManualWrap);
    text.setTextDirection(option.direction);
    text.setAlignment(QStyle::visualAlignment(option.direction, option.displayAlignment));
    return text;
}

} // namespace

const CellDelegate::LaidOut* CellDelegate::laidOut(const QStyleOptionViewItem& option,
                                                   int width) const
{
    const QTextOption textOption = cellTextOption(option);
    const QString key =
        option.text + QChar(0) + option.font.key() + QChar(0) + QString::number(width) + u'|' +
        QString::number(int(textOption.alignment())) + u'|' +
        QString::number(int(textOption.wrapMode())) + u'|' + QString::number(int(option.direction));
    if (const LaidOut* kept = layouts_.object(key))
        return kept->fits ? kept : nullptr;
    auto* laid = new LaidOut;
    QTextLayout layout(option.text, option.font);
    layout.setTextOption(textOption);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, 0));
        // A text wider than its cell, or of more lines, is the style's to wrap and elide.
        laid->fits = line.naturalTextWidth() <= width && line.textLength() == option.text.size();
        laid->height = line.height();
    }
    layout.endLayout();
    if (laid->fits)
        laid->glyphs = layout.glyphRuns();
    const LaidOut* fitting = laid->fits ? laid : nullptr;
    layouts_.insert(key, laid);
    return fitting;
}

void CellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const
{
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QWidget* widget = cell.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const bool plain =
        cell.features == QStyleOptionViewItem::HasDisplay ||
        cell.features == (QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::WrapText);
    const bool drawnAlone = plain && !cell.text.isEmpty() &&
                            !(cell.state & (QStyle::State_HasFocus | QStyle::State_Editing)) &&
                            !cell.text.contains(QChar::LineSeparator) && !cell.text.contains(u'\n');
    if (!drawnAlone) {
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
        return;
    }
    // Where the text goes does not depend on the text of a cell without a check or an icon,
    // and measuring the text would lay it out once more.
    QStyleOptionViewItem blank = cell;
    blank.text.clear();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &blank, widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect room = textRect.adjusted(margin, 0, -margin, 0);
    const LaidOut* text = laidOut(cell, room.width());
    if (!text) {
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
        return;
    }
    // The cell without its text as the style draws it, then the text where the style puts it.
    cell.text.clear();
    cell.features &= ~QStyleOptionViewItem::HasDisplay;
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
    QPalette::ColorGroup group =
        cell.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(cell.state & QStyle::State_Active))
        group = QPalette::Inactive;
    painter->save();
    // The style clips what it draws of a cell to the cell.
    painter->setClipRect(cell.rect, Qt::IntersectClip);
    painter->setPen(cell.palette.color(
        group, cell.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    const qreal height = text->height;
    qreal top = room.top();
    if (cell.displayAlignment & Qt::AlignVCenter)
        top += std::floor((room.height() - height) / 2);
    else if (cell.displayAlignment & Qt::AlignBottom)
        top += room.height() - height;
    for (const QGlyphRun& glyphs : text->glyphs)
        painter->drawGlyphRun(QPointF(room.left(), top), glyphs);
    painter->restore();
}

// A choice goes into its field at once, so that whatever shows the record shows it too.
void CellDelegate::commitChoice()
{
    emit commitData(qobject_cast<QWidget*>(sender()));
}

void CellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    if (auto* box = qobject_cast<LookupComboBox*>(editor))
        box->showKey(index.data(Qt::EditRole));
    else
        static_cast<QLineEdit*>(editor)->setText(index.data(Qt::DisplayRole).toString());
}

void CellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                const QModelIndex& index) const
{
    if (auto* box = qobject_cast<LookupComboBox*>(editor)) {
        if (box->currentIndex() >= 0)
            model->setData(index, box->key());
        return;
    }
    const auto* edit = static_cast<QLineEdit*>(editor);
    if (edit->isModified())
        model->setData(index, enteredText(*edit));
}

// Replaces QStyledItemDelegate's filter, which commits and closes an editor on Tab, Enter and
// a loss of focus: here the grid does the committing, so that a value the field refuses
// leaves its editor open.
bool CellDelegate::eventFilter(QObject*, QEvent* event)
{
    return event->type() == QEvent::KeyPress && keys_(static_cast<QKeyEvent*>(event));
}
