#include "CellDelegate.h"

#include "DatasetModel.h"
#include "LookupComboBox.h"
#include "data/Field.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>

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
