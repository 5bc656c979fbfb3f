/*
 * Turns the open dataset behind a data source into a table that a view can show and edit. Each
 * read goes from a cell to its column's field and from there to the record numbered row + 1; an
 * edit goes back through setData(), which writes into the current record alone. The data source's
 * signals drive the updates: its slots compare the dataset's row count with the cached rows_ and
 * announce either a reset or changed data. While no dataset is open there are no fields, no
 * current row and nothing to edit.
 */
#include "DatasetModel.h"

#include "data/DataSource.h"
#include "data/Dataset.h"

#include <QColor>

namespace {

// A display format of DataGridColumn in the notation of QDateTime::toString.
QString qtDateTimeFormat(const QString& format)
{
    const auto isPart = [](QChar c) { return QStringLiteral("dmyhns").contains(c.toLower()); };
    QString qt;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        qsizetype run = 1;
        if (isPart(c)) {
            while (i + run < format.size() && format[i + run] == c)
                ++run;
            const QChar part = c.toLower();
            // Qt tells months from minutes by the letter's case, so "dd.mm.yyyy hh:nn" turns into
            // "dd.MM.yyyy hh:mm".
            qt += QString(run, part == u'm' ? u'M' : part == u'n' ? u'm' : part);
        } else if (c.isLetter()) {
            // Qt reads some other letters as parts of its own; quoted they stand for themselves.
            while (i + run < format.size() && format[i + run].isLetter() &&
                   !isPart(format[i + run]))
                ++run;
            qt += u'\'' + format.mid(i, run) + u'\'';
        } else {
            // A single quote would open quoted text in Qt's notation; doubled, it stands for
            // itself.
            qt += c == u'\'' ? QStringLiteral("''") : QString(c);
        }
        // run is at least 1 in each branch, so the loop moves on whatever the character is.
        i += run;
    }
    return qt;
}

// The row indicator: the current record while browsed, edited or inserted.
QString indicator(DatasetState state)
{
    switch (state) {
    case DatasetState::Browse:
        return QStringLiteral("▶");
    case DatasetState::Edit:
        return QStringLiteral("✎");
    case DatasetState::Insert:
        return QStringLiteral("*");
    case DatasetState::Inactive:
        break;
    }
    return {};
}

} // namespace

DatasetModel::DatasetModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

void DatasetModel::setDataSource(DataSource* source)
{
    // The connections to the former source go first: it may live on, and its signals would still
    // reach this model. Setting the same source again would otherwise connect each slot twice.
    if (source_)
        disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    if (source_) {
        connect(source_, &DataSource::dataSetChanged, this, &DatasetModel::showAnew);
        connect(source_, &DataSource::recordChanged, this, &DatasetModel::showCurrentRecordChanged);
        connect(source_, &DataSource::stateChanged, this, &DatasetModel::showStateChanged);
    }
    // The new source may already have an open dataset, for which no signal will come.
    showAnew();
}

void DatasetModel::setColumns(const QList<DataGridColumn>& columns)
{
    // A view reads the number of columns anew only after a reset, so the list is replaced between
    // the two calls. rows_ stays valid, as the dataset has not changed.
    beginResetModel();
    columns_ = columns;
    endResetModel();
    emit shownAnew();
}

Dataset* DatasetModel::activeDataset() const
{
    // source_ is a QPointer and turns null when the source is destroyed, which then counts as no
    // dataset.
    Dataset* dataset = source_ ? source_->dataSet() : nullptr;
    return dataset && dataset->active() ? dataset : nullptr;
}

Field* DatasetModel::field(int column) const
{
    const Dataset* dataset = activeDataset();
    if (!dataset || column < 0 || column >= columns_.size())
        return nullptr;
    return dataset->findField(columns_[column].fieldName);
}

int DatasetModel::currentRow() const
{
    const Dataset* dataset = activeDataset();
    if (!dataset)
        return -1;
    // A record being inserted has its place in insertRow(), not in recNo(). Both count from 1:
    // record 3 is row 2, and 0 means that there is no row.
    const int recNo =
        dataset->state() == DatasetState::Insert ? dataset->insertRow() : dataset->recNo();
    return recNo > 0 ? recNo - 1 : -1;
}

int DatasetModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

int DatasetModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant DatasetModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (role == Qt::BackgroundRole)
        return QColor(Qt::white);
    // The roles a view asks for in each drawing of a cell come before the field's lookup.
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    Field* shown = field(index.column());
    if (!shown)
        return {};
    // field() has found a field, which it does only in an open dataset, so activeDataset() is not
    // null here.
    const Dataset& dataset = *activeDataset();
    if (role == Qt::EditRole)
        return dataset.valueAt(index.row() + 1, writtenField(*shown));
    return displayText(columns_[index.column()], *shown, dataset.valueAt(index.row() + 1, *shown));
}

QString DatasetModel::displayText(const DataGridColumn& column, const Field& field,
                                  const QVariant& value) const
{
    // A null date-time goes on to valueText() even where the column has a format.
    if (field.isDateTime() && !column.displayFormat.isEmpty() && !value.isNull())
        return value.toDateTime().toString(qtDateTimeFormat(column.displayFormat));
    return valueText(value, field.type());
}

QVariant DatasetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= columns_.size())
            return {};
        if (role == Qt::DisplayRole)
            return columns_[section].title;
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignCenter);
        return {};
    }
    // currentRow() is -1 without an open dataset, so a section from 0 up that gets past this test
    // has a dataset whose state can be asked.
    if (role != Qt::DisplayRole || section != currentRow())
        return {};
    return indicator(activeDataset()->state());
}

Qt::ItemFlags DatasetModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const Qt::ItemFlags shown = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return isEditable(index.column()) ? shown | Qt::ItemIsEditable : shown;
}

bool DatasetModel::isEditable(int column) const
{
    Field* shown = field(column);
    if (!shown || columns_[column].readOnly || shown->kind() == FieldKind::Calculated)
        return false;
    const Dataset& dataset = shown->dataset();
    // For a lookup column the key field decides, since it is what an edit writes; the lookup
    // field's own readOnly() is not asked.
    const Field* written =
        shown->kind() == FieldKind::Lookup ? dataset.findField(shown->keyFieldName()) : shown;
    return written && !written->readOnly();
}

Field& DatasetModel::writtenField(Field& shown) const
{
    return shown.kind() == FieldKind::Lookup ? shown.dataset().field(shown.keyFieldName()) : shown;
}

bool DatasetModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // The field writes into the dataset's current record, so a value meant for another row must be
    // turned away or it would land in the wrong record.
    if (role != Qt::EditRole || !index.isValid() || index.row() != currentRow() ||
        !isEditable(index.column()))
        return false;
    Field& written = writtenField(*field(index.column()));
    // Text is what a user typed, read as the data layer reads typed text: empty is null.
    const QVariant typed = value.typeId() == QMetaType::QString
                               ? valueFromText(value.toString(), written.type())
                               : normalizedValue(value, written.type());
    // Leaving a cell unchanged ends here, before edit(), so that merely passing through cells does
    // not put a browsed record into edit state. The text has also been converted by now: an error
    // in it escapes while the dataset is still browsing.
    if (sameValue(typed, written.value()))
        return false;
    Dataset& dataset = written.dataset();
    if (dataset.state() == DatasetState::Browse)
        dataset.edit();
    // The dataset reports the change, which shows the record's row anew.
    written.setValue(typed);
    return true;
}

void DatasetModel::showAnew()
{
    const Dataset* dataset = activeDataset();
    const int rows = dataset ? dataset->rowCount() : 0;
    // A reset makes a view drop its current cell, selection and open editors, so it is kept for a
    // changed row count. Without columns there is no last cell to name in dataChanged().
    if (rows > 0 && rows == rows_ && !columns_.isEmpty()) {
        // As many rows as before (the next sheet's record, a record posted): their values and
        // the row indicator change, the rows and the titles stay, laid out as they are.
        emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
        emit headerDataChanged(Qt::Vertical, 0, rows_ - 1);
        emit shownAnew();
        return;
    }
    beginResetModel();
    // The new count becomes visible only between the begin and end of the reset, so a view never
    // meets a row it was not told of.
    rows_ = rows;
    endResetModel();
    emit shownAnew();
}

void DatasetModel::showCurrentRecordChanged()
{
    // Lookup and calculated fields follow the fields they depend on: the whole row may change.
    const int row = currentRow();
    // The dataset's current row can lie outside the rows announced so far; index() would give no
    // valid cell for it.
    if (row >= 0 && row < rows_ && !columns_.isEmpty())
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void DatasetModel::showStateChanged()
{
    // The whole header is announced because the mark can change its row as well as its sign: an
    // insertion takes it from recNo() to insertRow().
    if (rows_ > 0)
        emit headerDataChanged(Qt::Vertical, 0, rows_ - 1);
}
