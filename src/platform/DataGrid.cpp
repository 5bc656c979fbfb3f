#include "DataGrid.h"

#include "CellDelegate.h"
#include "ChoiceWidth.h"
#include "DatasetModel.h"
#include "KeptDrawings.h"
#include "data/DataSource.h"
#include "data/Dataset.h"

#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionHeader>
#include <algorithm>

namespace {

// Wide enough for the row indicator's marks in the title font.
constexpr int kIndicatorWidth = 16;
// Texts whose widths are kept; a sheet's record has a few dozen.
constexpr qsizetype kMostCellWidths = 512;

// Looks of titles kept; each title has two in a day's work, enabled and disabled.
constexpr qsizetype kMostTitleLooks = 64;

// The column titles. Each title is drawn once for each look it comes to have and kept as drawn:
// the grid is drawn anew whenever it is enabled or disabled, in every registration and save,
// and laying out a title's text costs more than the rest of its drawing. A title is kept only
// where the style draws it opaque, so that it looks the same whatever is beneath it.
class GridTitles : public QHeaderView {
public:
    using QHeaderView::QHeaderView;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
    {
        QImage* target = keptDrawingTarget(*painter);
        if (!rect.isValid() || !target) {
            QHeaderView::paintSection(painter, rect, logicalIndex);
            return;
        }
        const QImage& kept =
            drawn_.drawing(lookOf(*painter, *target, rect.size(), logicalIndex),
                           [&] { return draw(*painter, *target, rect.size(), logicalIndex); });
        if (kept.isNull())
            QHeaderView::paintSection(painter, rect, logicalIndex);
        else
            painter->drawImage(rect.topLeft(), kept);
    }

private:
    // Everything the title's drawing depends on.
    QString lookOf(const QPainter& painter, const QImage& target, const QSize& size,
                   int logicalIndex) const
    {
        QStyleOptionHeaderV2 option;
        initStyleOption(&option);
        initStyleOptionForIndex(&option, logicalIndex);
        return lookKey(option.text,
                       {qint64(size.width()), qint64(size.height()), qint64(option.state),
                        qint64(option.position), qint64(option.selectedPosition),
                        qint64(option.sortIndicator), qint64(option.textAlignment),
                        qint64(option.iconAlignment), option.icon.cacheKey(),
                        qint64(option.orientation), qint64(option.textElideMode),
                        qint64(option.isSectionDragTarget), option.palette.cacheKey(),
                        qint64(painter.layoutDirection()), qint64(target.devicePixelRatio() * 100),
                        qint64(target.format()), qint64(reinterpret_cast<quintptr>(style()))}) +
               u'|' + painter.font().key();
    }

    // The title as the header draws it, in the target's format; null where it is not opaque.
    QImage draw(const QPainter& painter, const QImage& target, const QSize& size,
                int logicalIndex) const
    {
        const auto drawn = [&](QImage::Format format) {
            QImage image(size * target.devicePixelRatio(), format);
            image.setDevicePixelRatio(target.devicePixelRatio());
            image.fill(Qt::transparent);
            QPainter into(&image);
            into.setFont(painter.font());
            into.setLayoutDirection(painter.layoutDirection());
            into.setRenderHints(painter.renderHints());
            into.setPen(painter.pen());
            into.setBrush(painter.brush());
            QHeaderView::paintSection(&into, QRect(QPoint(0, 0), size), logicalIndex);
            return image;
        };
        const QImage seen = drawn(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < seen.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(seen.constScanLine(y));
            for (int x = 0; x < seen.width(); ++x)
                if (qAlpha(line[x]) != 255)
                    return {};
        }
        return target.format() == QImage::Format_ARGB32_Premultiplied ? seen
                                                                      : drawn(target.format());
    }

    mutable KeptDrawings drawn_{kMostTitleLooks};
};

// The columns' widths in `available` pixels, together exactly that wide (see fitColumns).
QList<int> shareWidth(int available, const QList<int>& weights, const QList<int>& needs,
                      const QList<bool>& whole)
{
    const int count = static_cast<int>(weights.size());
    QList<int> widths(count, 0);
    if (count == 0)
        return widths;
    int needed = 0;
    for (int need : needs)
        needed += need;

    if (needed <= available) {
        // Shares in proportion, rounded at the columns' edges; a column whose share is less than
        // it needs gets its need, and the others share the rest again.
        QList<bool> raised(count, false);
        for (;;) {
            int rest = available;
            int total = 0;
            for (int i = 0; i < count; ++i) {
                if (raised[i])
                    rest -= needs[i];
                else
                    total += weights[i];
            }
            int given = 0;
            int edge = 0;
            bool again = false;
            for (int i = 0; i < count; ++i) {
                if (raised[i]) {
                    widths[i] = needs[i];
                    continue;
                }
                given += weights[i];
                const int next = total > 0 ? (given * rest + total / 2) / total : 0;
                widths[i] = next - edge;
                edge = next;
                if (widths[i] < needs[i]) {
                    raised[i] = true;
                    again = true;
                }
            }
            if (!again) {
                // Columns of no width leave the rest to the last one.
                widths[count - 1] += rest - edge;
                return widths;
            }
        }
    }

    // Not everything fits: the whole columns get what they need, and the others up to a common
    // width, which the longest texts give way to. Where not even the whole columns fit, every
    // column gives way alike.
    QList<int> cut;
    int rest = available;
    for (int i = 0; i < count; ++i) {
        if (whole[i]) {
            widths[i] = needs[i];
            rest -= needs[i];
        } else {
            cut << i;
        }
    }
    if (rest < 0 || cut.isEmpty()) {
        cut.clear();
        for (int i = 0; i < count; ++i)
            cut << i;
        rest = std::max(available, 0);
    }
    std::stable_sort(cut.begin(), cut.end(), [&](int a, int b) { return needs[a] < needs[b]; });
    qsizetype first = 0;
    while (first < cut.size() && needs[cut[first]] * (cut.size() - first) <= rest) {
        widths[cut[first]] = needs[cut[first]];
        rest -= needs[cut[first]];
        ++first;
    }
    // The columns left share the rest alike, the odd pixels going to the first of them.
    QList<int> shortened(cut.begin() + first, cut.end());
    std::sort(shortened.begin(), shortened.end());
    const int many = static_cast<int>(shortened.size());
    for (int k = 0; k < many; ++k)
        widths[shortened[k]] = rest / many + (k < rest % many ? 1 : 0);
    return widths;
}

} // namespace

DataGrid::DataGrid(QWidget* parent)
    : QTableView(parent)
    , model_(new DatasetModel(this))
    , delegate_(new CellDelegate(
          *model_, [this](QKeyEvent* key) { return handleKey(key); }, this))
{
    setHorizontalHeader(new GridTitles(Qt::Horizontal, this));
    setModel(model_);
    setItemDelegate(delegate_);
    // Connected after the view's and its selection model's own handlers of a reset, which
    // clear the current cell: this one sets it again. Rows shown anew without a reset keep
    // the current cell, and its editor shows the new value.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, &DataGrid::closeCellEditor);
    connect(model_, &DatasetModel::shownAnew, this, &DataGrid::showAnew);

    // The grid opens the editors itself and moves the current cell only with the dataset.
    setEditTriggers(NoEditTriggers);
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setCornerButtonEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    QHeaderView* titles = horizontalHeader();
    titles->setSectionResizeMode(QHeaderView::Fixed);
    titles->setMinimumSectionSize(1);
    titles->setSectionsClickable(false);
    titles->setHighlightSections(false);
    QHeaderView* indicator = verticalHeader();
    indicator->setSectionResizeMode(QHeaderView::Fixed);
    indicator->setSectionsClickable(false);
    indicator->setDefaultAlignment(Qt::AlignCenter);
    indicator->setFixedWidth(kIndicatorWidth);
    titles->installEventFilter(this);
}

void DataGrid::setDataSource(DataSource* source)
{
    if (source_)
        disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    if (source_)
        connect(source_, &DataSource::updateRecord, this, &DataGrid::commitCellEditor);
    model_->setDataSource(source);
    watchChoices();
}

void DataGrid::setColumns(const QList<DataGridColumn>& columns)
{
    titleWidths_.clear();
    model_->setColumns(columns);
    watchChoices();
}

void DataGrid::watchChoices()
{
    const Dataset* dataset = source_ ? source_->dataSet() : nullptr;
    if (!dataset)
        return;
    for (const DataGridColumn& column : model_->columns()) {
        const Field* shown = column.readOnly ? nullptr : dataset->findField(column.fieldName);
        if (!shown || shown->kind() != FieldKind::Lookup || !shown->lookupDataset())
            continue;
        const Field* key = dataset->findField(shown->keyFieldName());
        if (key && !key->readOnly())
            choiceWidth(*shown);
    }
}

void DataGrid::setBackgroundColor(const QColor& color)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Base, color);
    setPalette(colours);
}

void DataGrid::setTitleFont(const QFont& font)
{
    horizontalHeader()->setFont(font);
    forgetWidths();
}

void DataGrid::forgetWidths()
{
    titleWidths_.clear();
    cellWidths_.clear();
}

bool DataGrid::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == horizontalHeader() &&
        (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange))
        titleWidths_.clear();
    return QTableView::eventFilter(watched, event);
}

void DataGrid::changeEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::LayoutDirectionChange:
        forgetWidths();
        break;
    default:
        break;
    }
    QTableView::changeEvent(event);
}

void DataGrid::setSelectedIndex(int index)
{
    const int columns = model_->columnCount();
    if (columns <= 0)
        return;
    column_ = std::clamp(index - 1, 0, columns - 1);
    const int row = model_->currentRow();
    if (row >= 0)
        moveToCell(row, column_);
}

// ---- Keys and mouse ----

bool DataGrid::event(QEvent* event)
{
    // Tab and Shift+Tab move between the grid's cells, not to the window's next widget.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QTableView::event(event);
}

void DataGrid::keyPressEvent(QKeyEvent* event)
{
    // The other keys of a table view would move the current cell without the dataset.
    if (!handleKey(event))
        event->ignore();
}

bool DataGrid::viewportEvent(QEvent* event)
{
    // A key that a cell editor leaves alone ends here: the key hook has seen it already.
    if (event->type() == QEvent::KeyPress)
        return true;
    return QTableView::viewportEvent(event);
}

bool DataGrid::handleKey(QKeyEvent* key)
{
    if (OnKeyDown && OnKeyDown(key))
        return true;
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (modifiers & Qt::ShiftModifier)
            previousCell();
        else
            nextCell();
        return true;
    case Qt::Key_Backtab:
        previousCell();
        return true;
    // With Alt these keys open a drop-down.
    case Qt::Key_Up:
        if (modifiers & Qt::AltModifier)
            return false;
        previousRecord();
        return true;
    case Qt::Key_Down:
        if (modifiers & Qt::AltModifier)
            return false;
        nextRecord();
        return true;
    // With Shift or Ctrl this key pastes or copies in an editor.
    case Qt::Key_Insert:
        if (modifiers != Qt::NoModifier)
            return false;
        insertRecord();
        return true;
    default:
        return false;
    }
}

void DataGrid::mousePressEvent(QMouseEvent* event)
{
    // A click moves to its cell as the keys do; it neither selects nor drags anything else.
    const QModelIndex cell = indexAt(event->position().toPoint());
    if (cell.isValid() && cell != currentIndex())
        moveToCell(cell.row(), cell.column());
}

// ---- Moving ----

void DataGrid::nextCell()
{
    const QModelIndex cell = currentIndex();
    if (!cell.isValid())
        return;
    if (cell.column() + 1 < model_->columnCount()) {
        moveToCell(cell.row(), cell.column() + 1);
        return;
    }
    moveToCell(cell.row(), 0);
    nextRecord();
}

void DataGrid::previousCell()
{
    const QModelIndex cell = currentIndex();
    if (!cell.isValid())
        return;
    if (cell.column() > 0) {
        moveToCell(cell.row(), cell.column() - 1);
        return;
    }
    const Dataset* dataset = model_->activeDataset();
    if (dataset && dataset->recNo() > 1) {
        moveToCell(cell.row(), model_->columnCount() - 1);
        previousRecord();
    }
}

// The cell's column is taken in the current record first, so that a record that cannot be
// left (its post fails) stays shown there.
void DataGrid::moveToCell(int row, int column)
{
    commitCellEditor();
    const int currentRow = model_->currentRow();
    if (currentRow < 0)
        return;
    setCurrentIndex(model_->index(currentRow, column));
    if (row != currentRow)
        model_->activeDataset()->moveTo(row + 1);
}

void DataGrid::nextRecord()
{
    commitCellEditor();
    Dataset* dataset = model_->activeDataset();
    if (!dataset)
        return;
    const int recNo = dataset->recNo();
    if (recNo > 0 && recNo < dataset->recordCount())
        dataset->moveTo(recNo + 1);
    else
        dataset->append();
}

void DataGrid::previousRecord()
{
    commitCellEditor();
    Dataset* dataset = model_->activeDataset();
    if (dataset && dataset->recNo() > 1)
        dataset->moveTo(dataset->recNo() - 1);
}

void DataGrid::insertRecord()
{
    commitCellEditor();
    if (Dataset* dataset = model_->activeDataset())
        dataset->insert();
}

// ---- The cell editor ----

QWidget* DataGrid::cellEditor() const
{
    return editedCell_.isValid() ? indexWidget(editedCell_) : nullptr;
}

void DataGrid::commitCellEditor()
{
    if (QWidget* editor = cellEditor())
        delegate_->setModelData(editor, model_, editedCell_);
}

// Every commit of an editor goes through the grid: Qt's own would leave the view in the middle
// of a commit when the field refuses the value.
void DataGrid::commitData(QWidget* editor)
{
    if (editor == cellEditor())
        commitCellEditor();
}

void DataGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    closeCellEditor();
    QTableView::currentChanged(current, previous);
    if (!current.isValid())
        return;
    column_ = current.column();
    if (current.flags().testFlag(Qt::ItemIsEditable))
        openCellEditor(current);
}

void DataGrid::openCellEditor(const QModelIndex& cell)
{
    const bool focused = hasFocus();
    openPersistentEditor(cell);
    editedCell_ = cell;
    QWidget* editor = indexWidget(cell);
    setFocusProxy(editor);
    if (focused)
        editor->setFocus();
}

void DataGrid::closeCellEditor()
{
    QWidget* editor = cellEditor();
    if (!editor)
        return;
    const bool focused = editor->hasFocus();
    setFocusProxy(nullptr);
    // Hiding a focused editor would pass the focus on to the window's next widget.
    if (focused)
        setFocus();
    closePersistentEditor(editedCell_);
    editedCell_ = QPersistentModelIndex();
}

// ---- Showing ----

void DataGrid::showAnew()
{
    fitColumns();
    const int row = model_->currentRow();
    if (row >= 0 && model_->columnCount() > 0)
        setCurrentIndex(model_->index(row, std::min(column_, model_->columnCount() - 1)));
}

void DataGrid::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    fitColumns();
}

void DataGrid::fitColumns()
{
    const QList<DataGridColumn>& columns = model_->columns();
    const int count = static_cast<int>(columns.size());
    QList<int> weights;
    QList<int> needs;
    QList<bool> whole;
    for (int i = 0; i < count; ++i) {
        weights << std::max(columns[i].width, 0);
        needs << neededWidth(i);
        whole << (columns[i].whole || !columns[i].displayFormat.isEmpty());
    }
    const QList<int> widths = shareWidth(viewport()->width(), weights, needs, whole);
    for (int i = 0; i < count; ++i)
        horizontalHeader()->resizeSection(i, widths[i]);
}

int DataGrid::neededWidth(int column) const
{
    if (titleWidths_.size() != model_->columnCount()) {
        titleWidths_.clear();
        for (int i = 0; i < model_->columnCount(); ++i)
            titleWidths_ << horizontalHeader()->sectionSizeHint(i);
    }
    int widest = titleWidths_[column];
    // The records the grid has room to show, not the whole dataset.
    const int rowHeight = std::max(verticalHeader()->defaultSectionSize(), 1);
    const int rows = std::min(model_->rowCount(), viewport()->height() / rowHeight + 1);
    for (int row = 0; row < rows; ++row)
        widest = std::max(widest, cellWidth(model_->index(row, column).data().toString()));

    const DataGridColumn& settings = model_->columns()[column];
    if (!settings.displayFormat.isEmpty()) {
        // Every letter of the format stands for a digit.
        QString digits = settings.displayFormat;
        for (QChar& c : digits)
            if (c.isLetter())
                c = u'0';
        widest = std::max(widest, cellWidth(digits));
    }

    // A drop-down may come to show any of its choices.
    const Field* shown = model_->field(column);
    const Dataset* list =
        shown && shown->kind() == FieldKind::Lookup ? shown->lookupDataset() : nullptr;
    if (!list || !list->active() || !model_->isEditable(column))
        return widest;
    return std::max(widest, dropDownCellWidth(choiceWidth(*shown).longest(font())));
}

ChoiceWidth& DataGrid::choiceWidth(const Field& lookup) const
{
    const Dataset& list = *lookup.lookupDataset();
    for (qsizetype i = choiceWidths_.size() - 1; i >= 0; --i) {
        ChoiceWidth* kept = choiceWidths_[i];
        if (kept->list() == &list && kept->keyField() == lookup.lookupKeyFieldName() &&
            kept->resultField() == lookup.lookupResultFieldName())
            return *kept;
        // The list is gone; another may come to have its address.
        if (!kept->list()) {
            delete kept;
            choiceWidths_.removeAt(i);
        }
    }
    // The list's records are read, never written.
    auto* made =
        new ChoiceWidth(const_cast<Dataset&>(list), lookup.lookupKeyFieldName(),
                        lookup.lookupResultFieldName(), font(), const_cast<DataGrid*>(this));
    choiceWidths_ << made;
    return *made;
}

int DataGrid::cellWidth(const QString& text) const
{
    const int gridLine = showGrid() ? 1 : 0;
    const auto kept = cellWidths_.constFind(text);
    if (kept != cellWidths_.cend())
        return *kept + gridLine;
    if (cellWidths_.size() >= kMostCellWidths)
        cellWidths_.clear();
    QStyleOptionViewItem cell;
    initViewItemOption(&cell);
    cell.features |= QStyleOptionViewItem::HasDisplay;
    cell.text = text;
    const int width =
        style()->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), this).width();
    cellWidths_.insert(text, width);
    return width + gridLine;
}

int DataGrid::dropDownCellWidth(int textWidth) const
{
    // As a drop-down works out the size it needs for its longest choice; the cell's editor
    // covers the cell but for the grid line.
    QStyleOptionComboBox box;
    box.initFrom(this);
    box.editable = false;
    box.frame = true;
    const QSize text(textWidth, fontMetrics().height());
    const int gridLine = showGrid() ? 1 : 0;
    return style()->sizeFromContents(QStyle::CT_ComboBox, &box, text, this).width() + gridLine;
}
