/*
 * Keeps query results in memory as records and serves them to widgets, with lookup and calculated
 * fields, sorting and editing. Opening runs the statement, binds fields to columns and reads the
 * first records; readWhole() runs it again when more are needed. A position goes through order_ to
 * a record in records_, so sorting moves numbers and not records. Edits stay in editBuffer_ until
 * post() writes them and copies the buffer into records_. The caches indexes_ and looked_ have to
 * be cleared whenever records change, and data sources are told once the new state is complete.
 */
#include "Dataset.h"

#include "Connection.h"
#include "DataSource.h"
#include "Error.h"
#include "ReadAhead.h"

#include <QCollator>
#include <algorithm>
#include <numeric>

namespace {

// The form in which key values are compared: 7, 7.0 and "7" are one key.
QString keyText(const QVariant& value)
{
    // A null value gives a null text, which lookupByKey() and locate() take as no key. A double
    // with a whole value is written as an integer, so 7.0 becomes "7", while 7.5 keeps its
    // fraction.
    if (!value.isValid() || value.isNull())
        return {};
    if (value.metaType().id() == QMetaType::Double) {
        const double d = value.toDouble();
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return QString::number(static_cast<qint64>(d));
    }
    return value.toString();
}

bool compatible(FieldType declared, const Column& column)
{
    // A declared Float takes an integer column, but a declared Integer refuses a Float one, which
    // could lose the fraction. A date field also takes a text column, but only one flagged
    // dateAsText.
    const FieldType actual = column.type;
    switch (declared) {
    case FieldType::Integer:
    case FieldType::AutoIncrement:
        return isIntegerType(actual);
    case FieldType::Float:
        return actual == FieldType::Float || isIntegerType(actual);
    case FieldType::Text:
        return actual == FieldType::Text;
    case FieldType::DateTime:
    case FieldType::Date:
        return isDateTimeType(actual) || (actual == FieldType::Text && column.dateAsText);
    }
    return false;
}

int compareValues(const QVariant& a, const QVariant& b, FieldType type)
{
    // Nulls sort before all values and equal each other.
    const bool aNull = !a.isValid() || a.isNull();
    const bool bNull = !b.isValid() || b.isNull();
    if (aNull || bNull)
        return aNull == bNull ? 0 : (aNull ? -1 : 1);
    switch (type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement: {
        const qint64 x = a.toLongLong(), y = b.toLongLong();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case FieldType::Float: {
        const double x = a.toDouble(), y = b.toDouble();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case FieldType::DateTime:
    case FieldType::Date: {
        const QDateTime x = a.toDateTime(), y = b.toDateTime();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case FieldType::Text: {
        // Built once and kept, since a sort calls this function many times; text follows the
        // locale's order without regard to case.
        static const QCollator collator = [] {
            QCollator c;
            c.setCaseSensitivity(Qt::CaseInsensitive);
            return c;
        }();
        return collator.compare(a.toString(), b.toString());
    }
    }
    return 0;
}

} // namespace

// ---- Dataset: fields ----

Dataset::Dataset(Connection& connection, QString name)
    : connection_(connection)
    , name_(std::move(name))
{
}

Dataset::~Dataset()
{
    // A DataSource that outlives its dataset would otherwise keep a dangling pointer. It gets no
    // signal here.
    for (DataSource* source : sources_)
        source->dataset_ = nullptr;
}

Field& Dataset::addField(std::unique_ptr<Field> field)
{
    checkInactive();
    if (findField(field->name()))
        throw DatabaseError(
            QStringLiteral("%1: поле «%2» объявлено дважды. Обратитесь к разработчикам программы.")
                .arg(name_, field->name()));
    // index_ counts all fields, slot_ only those of one kind, as the place in a record's value
    // list. Data, lookup, data get the indexes 0, 1, 2 and the slots 0, none, 1: a lookup value is
    // not stored, so it has no slot.
    field->index_ = fieldCount();
    if (field->kind_ == FieldKind::Data)
        field->slot_ = dataFieldCount_++;
    else if (field->kind_ == FieldKind::Calculated)
        field->slot_ = calculatedFieldCount_++;
    fields_.push_back(std::move(field));
    return *fields_.back();
}

Field& Dataset::addDataField(const QString& name, FieldType type, int size)
{
    // From here on bindFields() makes no fields of its own from the result's columns.
    hasDeclaredDataFields_ = true;
    return addField(std::unique_ptr<Field>(new Field(*this, name, FieldKind::Data, type, size)));
}

Field& Dataset::addLookupField(const QString& name, FieldType type, int size,
                               const QString& keyField, Dataset& lookupDataset,
                               const QString& lookupKeyField, const QString& lookupResultField)
{
    std::unique_ptr<Field> f(new Field(*this, name, FieldKind::Lookup, type, size));
    f->keyFieldName_ = keyField;
    // The lookup set is held by address, so it has to outlive the use of this field. Its fields
    // are kept by name and found at each read, because those of a closed query may not exist yet.
    f->lookupDataset_ = &lookupDataset;
    f->lookupKeyFieldName_ = lookupKeyField;
    f->lookupResultFieldName_ = lookupResultField;
    return addField(std::move(f));
}

Field& Dataset::addCalculatedField(const QString& name, FieldType type, int size)
{
    return addField(
        std::unique_ptr<Field>(new Field(*this, name, FieldKind::Calculated, type, size)));
}

Field& Dataset::fieldAt(int index) const
{
    if (index < 0 || index >= fieldCount())
        throw DatabaseError(
            QStringLiteral("%1: нет поля с таким номером. Обратитесь к разработчикам программы.")
                .arg(name_));
    return *fields_[static_cast<size_t>(index)];
}

Field* Dataset::findField(const QString& name) const
{
    for (const auto& f : fields_)
        if (f->name().compare(name, Qt::CaseInsensitive) == 0)
            return f.get();
    return nullptr;
}

Field& Dataset::field(const QString& name) const
{
    if (Field* f = findField(name))
        return *f;
    throw DatabaseError(QStringLiteral("%1: поле «%2» не найдено. Обратитесь к администратору: "
                                       "структура базы данных не та, что ждёт программа.")
                            .arg(name_, name));
}

void Dataset::setUpdateTable(const QString& table, const QStringList& keyFields,
                             const QString& versionField)
{
    updateTable_ = table;
    keyFields_ = keyFields;
    versionField_ = versionField;
    // A key cached for the former table would name the wrong columns in the new one.
    primaryKey_.reset();
}

// ---- Dataset: opening and moving ----

void Dataset::checkActive() const
{
    if (!active())
        throw DatabaseError(QStringLiteral("%1: набор данных закрыт, и это действие невозможно. "
                                           "Начните заново с номера листа.")
                                .arg(name_));
}

void Dataset::checkInactive() const
{
    if (active())
        throw DatabaseError(QStringLiteral("%1: набор данных открыт, и это действие невозможно. "
                                           "Обратитесь к разработчикам программы.")
                                .arg(name_));
}

void Dataset::open()
{
    if (active())
        return;
    // Lookup datasets open with their master, once; an open one keeps its records. Their
    // first records travel together with the master's statement.
    const QList<Dataset*> lookups = closedLookupDatasets();
    if (lookups.isEmpty()) {
        openWith(std::nullopt);
        return;
    }
    ReadAhead together(connection_);
    for (Dataset* lookupSet : lookups)
        together.add(*lookupSet, kFirstRecords + 1);
    together.add(*this);
    together.fetch();
    together.openAll();
}

QList<Dataset*> Dataset::closedLookupDatasets() const
{
    // A set that serves several lookup fields is listed once. The dataset itself is left out: it
    // is still inactive at this point, and opening it from its own opening would never end.
    QList<Dataset*> closed;
    for (const auto& f : fields_)
        if (f->kind_ == FieldKind::Lookup && !f->lookupDataset_->active() &&
            f->lookupDataset_ != this && !closed.contains(f->lookupDataset_))
            closed << f->lookupDataset_;
    return closed;
}

Result Dataset::openStatement() const
{
    const Statement s = openingStatement();
    return s.procedure ? connection_.callProcedure(s.sql, s.parameters)
                       : connection_.run(s.sql, s.parameters);
}

void Dataset::openWith(std::optional<Result> fetched)
{
    if (active())
        return;
    // Lookup sets come first, since a lookup in a closed set gives null and the widgets read
    // values as soon as they are notified below.
    for (Dataset* lookupSet : closedLookupDatasets())
        lookupSet->open();

    try {
        // The rest of a large result stays with the engine until it is needed: the result
        // goes with this block.
        Result result = fetched ? std::move(*fetched) : openStatement();
        bindFields(result);
        // The records are the whole result if it ended during this read; otherwise readWhole()
        // fetches the rest when a caller needs it.
        whole_ =
            readRecords(result, readWholeOnOpening_ || opensWhole_ ? -1 : kFirstRecords, records_);
    } catch (...) {
        // bindFields() may have added fields before the failure. Left in place, they would be
        // found by name at the next opening and keep their old column numbers.
        removeUndeclaredFields();
        records_.clear();
        throw;
    }
    resetOrder();
    readOnOpening_ = connection_.opening();
    // The state changes only after all reading has succeeded, so a failed opening leaves the
    // dataset inactive. The notifications come last because their receivers may read records at
    // once.
    state_ = DatasetState::Browse;
    current_ = order_.empty() ? -1 : 0;
    eof_ = order_.empty();
    recordsChanged();
    notifyStateChanged();
    notifyDataSetChanged();
}

void Dataset::bindFields(const Result& result)
{
    // An empty table still has columns and opens normally; no columns means that the statement
    // gave no result set.
    if (result.columnCount() == 0)
        throw DatabaseError(
            QStringLiteral("%1: запрос не вернул строк. Обратитесь к администратору.").arg(name_));
    if (!hasDeclaredDataFields_) {
        for (int c = 0; c < result.columnCount(); ++c) {
            std::unique_ptr<Field> f(
                new Field(*this, result.column(c).name, FieldKind::Data, result.column(c).type, 0));
            // Marks the field for removal at close(), so that the next opening builds the list
            // afresh. Of two columns with the same name, as a join may give, the first gets the
            // field and the second is left out.
            f->declared_ = false;
            if (!findField(f->name()))
                addField(std::move(f)).column_ = c;
        }
        return;
    }
    for (const auto& f : fields_) {
        if (f->kind_ != FieldKind::Data)
            continue;
        // Columns are matched by name, so their order in the result does not matter, and columns
        // without a declared field are not copied into the records.
        const int c = result.columnIndex(f->name());
        if (c < 0)
            throw DatabaseError(
                QStringLiteral("%1: поле «%2» не найдено. Обратитесь к администратору: структура "
                               "базы данных не та, что ждёт программа.")
                    .arg(name_, f->name()));
        if (!compatible(f->type_, result.column(c)))
            throw DatabaseError(
                QStringLiteral(
                    "%1: у поля «%2» другой тип: ожидался %3, в базе данных %4. Обратитесь к "
                    "администратору: структура базы данных не та, что ждёт программа.")
                    .arg(name_, f->name(), fieldTypeName(f->type_),
                         fieldTypeName(result.column(c).type)));
        f->column_ = c;
    }
}

bool Dataset::readRecords(Result& result, int limit, std::vector<Record>& into) const
{
    std::vector<const Field*> dataFields;
    for (const auto& f : fields_)
        if (f->kind_ == FieldKind::Data)
            dataFields.push_back(f.get());
    into.clear();
    bool ended = false;
    // With a limit of 1, sizes 0 and 1 pass the test, so up to two records are taken. Only next()
    // returning false makes the answer true; a result that ends exactly with the extra record is
    // still reported as not ended. A negative limit reads to the end.
    while (limit < 0 || static_cast<int>(into.size()) <= limit) {
        if (!result.next()) {
            ended = true;
            break;
        }
        Record r;
        r.values.resize(dataFieldCount_);
        for (const Field* f : dataFields)
            r.values[f->slot_] = normalizedValue(result.value(f->column_), f->type_);
        into.push_back(std::move(r));
    }
    return ended;
}

void Dataset::readWhole() const
{
    if (whole_)
        return;
    // The opening statement runs a second time and its answer replaces the records held. It is
    // read into a separate list first, so a failure leaves the old records as they were. The
    // caches go because they were built on the old records; current_ keeps its number.
    Result result = openStatement();
    std::vector<Record> all;
    readRecords(result, -1, all);
    records_ = std::move(all);
    resetOrder();
    whole_ = true;
    indexes_.clear();
    looked_.clear();
}

void Dataset::resetOrder() const
{
    order_.resize(records_.size());
    std::iota(order_.begin(), order_.end(), 0);
}

int Dataset::recordCount() const
{
    // Counting completes a partly read dataset, so even this const call may run a statement and
    // throw.
    readWhole();
    return static_cast<int>(order_.size());
}

void Dataset::removeUndeclaredFields()
{
    std::erase_if(fields_, [](const auto& f) { return !f->declared_; });
    // Slots are numbered anew from 0 so that they stay without gaps: a record's value lists are
    // sized by these two counts.
    dataFieldCount_ = 0;
    calculatedFieldCount_ = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
        Field& f = *fields_[i];
        f.index_ = static_cast<int>(i);
        if (f.kind_ == FieldKind::Data)
            f.slot_ = dataFieldCount_++;
        else if (f.kind_ == FieldKind::Calculated)
            f.slot_ = calculatedFieldCount_++;
    }
}

void Dataset::close()
{
    if (!active())
        return;
    state_ = DatasetState::Inactive;
    records_.clear();
    order_.clear();
    // A closed dataset counts as whole, so readWhole() runs no statement for it.
    whole_ = true;
    current_ = -1;
    eof_ = true;
    editBuffer_ = {};
    removeUndeclaredFields();
    recordsChanged();
    notifyStateChanged();
    notifyDataSetChanged();
}

int Dataset::recNo() const
{
    // While OnCalcFields runs, the number is that of the record being calculated and not of the
    // current one, so a handler can number each row of a grid.
    if (calculating_)
        return calculatingPosition_ < 0 ? -1 : calculatingPosition_ + 1;
    if (!active() || state_ == DatasetState::Insert || current_ < 0)
        return -1;
    return current_ + 1;
}

void Dataset::first()
{
    moveTo(1);
}

void Dataset::next()
{
    checkActive();
    if (isEditing())
        post();
    // recordCount() reads the rest of a partly read result before the end is judged. At the last
    // record only eof_ changes: current_ stays there and no signal is sent.
    if (current_ + 1 < recordCount()) {
        ++current_;
        notifyDataSetChanged();
    } else {
        eof_ = true;
    }
}

void Dataset::moveTo(int recNo)
{
    checkActive();
    if (isEditing())
        post();
    if (order_.empty())
        return;
    const int held = static_cast<int>(order_.size());
    // A number beyond the records held makes recordCount() read the rest before it is clamped.
    // With 100 held of 300, number 50 reads nothing, while 500 reads all and ends on record 300,
    // current_ 299. Zero or less goes to the first record.
    current_ = std::clamp(recNo, 1, recNo <= held ? held : recordCount()) - 1;
    eof_ = false;
    notifyDataSetChanged();
}

void Dataset::sortBy(const QString& fieldName)
{
    checkActive();
    if (isEditing())
        post();
    const Field& f = field(fieldName);
    readWhole();
    // Keys are worked out once for each record and not at each comparison, since a lookup field
    // may need a search. They are stored by place in records_, the same numbers that order_ holds.
    std::vector<QVariant> keys(records_.size());
    for (size_t i = 0; i < records_.size(); ++i)
        keys[i] = recordValue(records_[i], f, -1);
    // The sort is stable, so records with equal keys keep the order they had from an earlier sort.
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
        return compareValues(keys[static_cast<size_t>(a)], keys[static_cast<size_t>(b)], f.type_) <
               0;
    });
    // A calculated value may depend on the record's position through recNo(), and the positions
    // have just changed.
    for (const Record& r : records_)
        r.calculatedValid = false;
    recordsChanged();
    current_ = order_.empty() ? -1 : 0;
    eof_ = order_.empty();
    notifyDataSetChanged();
}

// ---- Dataset: values ----

const Dataset::Record* Dataset::recordAt(int position) const
{
    if (position < 0 || position >= static_cast<int>(order_.size()))
        return nullptr;
    return &records_[static_cast<size_t>(order_[static_cast<size_t>(position)])];
}

const Dataset::Record* Dataset::activeRecord() const
{
    // The order matters: a handler that runs during a calculation has to see the record being
    // calculated, even while another one is being edited.
    if (calculating_)
        return calculating_;
    if (isEditing())
        return &editBuffer_;
    return recordAt(current_);
}

const Dataset::Record* Dataset::originalRecord() const
{
    // A record being inserted has no earlier form; for an edited one this is the record as it
    // stands in records_, without the buffer's changes.
    if (state_ == DatasetState::Insert)
        return nullptr;
    return recordAt(current_);
}

QVariant Dataset::recordValue(const Record& record, const Field& f, int position) const
{
    switch (f.kind_) {
    case FieldKind::Data:
        return record.values.value(f.slot_);
    case FieldKind::Lookup: {
        // The key is read from the same record that was passed in, so a change of the key in the
        // edit buffer shows in the lookup field before it is posted.
        const Field& key = field(f.keyFieldName_);
        return f.lookupDataset_->lookup(f.lookupKeyFieldName_, recordValue(record, key, position),
                                        f.lookupResultFieldName_);
    }
    case FieldKind::Calculated:
        // A handler that reads a calculated field of its own record gets what has been set so far;
        // calculating again here would recurse without end.
        if (calculating_ == &record)
            return record.calculated.value(f.slot_);
        if (!record.calculatedValid)
            calculate(record, position);
        return record.calculated.value(f.slot_);
    }
    return {};
}

void Dataset::calculate(const Record& record, int position) const
{
    record.calculated = QList<QVariant>(calculatedFieldCount_);
    record.calculatedValid = true;
    if (!OnCalcFields)
        return;
    // Calculations can nest, when a handler reads a calculated field of another record. The outer
    // record and position are put back afterwards, also when the handler throws.
    const Record* savedRecord = calculating_;
    const int savedPosition = calculatingPosition_;
    calculating_ = &record;
    calculatingPosition_ = position;
    try {
        OnCalcFields(const_cast<Dataset&>(*this));
    } catch (...) {
        calculating_ = savedRecord;
        calculatingPosition_ = savedPosition;
        throw;
    }
    calculating_ = savedRecord;
    calculatingPosition_ = savedPosition;
}

QVariant Dataset::valueAt(int row, const Field& f) const
{
    if (row > static_cast<int>(order_.size()))
        readWhole();
    int position = row - 1;
    // The record being inserted takes a row of its own, which is not yet in order_. With
    // insertPosition_ 2, row 3 shows the buffer, and row 4 goes back from position 3 to 2, the
    // record that the new one pushed down.
    if (state_ == DatasetState::Insert) {
        if (position == insertPosition_)
            return recordValue(editBuffer_, f, -1);
        if (position > insertPosition_)
            --position;
    } else if (state_ == DatasetState::Edit && position == current_) {
        return recordValue(editBuffer_, f, position);
    }
    const Record* r = recordAt(position);
    return r ? recordValue(*r, f, position) : QVariant();
}

QVariant Dataset::lookup(const QString& keyField, const QVariant& key,
                         const QString& resultField) const
{
    if (!active())
        return {};
    // A partly read set is not completed for one key: lookupByKey() tries the records held and
    // then asks for the single record. A whole set uses the index of locate().
    if (!whole_)
        return lookupByKey(keyField, key, resultField);
    const int position = locate(keyField, key);
    return position < 0 ? QVariant() : valueAt(position + 1, field(resultField));
}

QVariant Dataset::lookupByKey(const QString& keyField, const QVariant& key,
                              const QString& resultField) const
{
    const QString wanted = keyText(key);
    if (wanted.isNull())
        return {};
    const Field& k = field(keyField);
    const Field& result = field(resultField);
    for (int p = 0; p < static_cast<int>(order_.size()); ++p) {
        const Record& r = *recordAt(p);
        if (keyText(recordValue(r, k, p)) == wanted)
            return recordValue(r, result, p);
    }
    // Keys that were not found are kept too, as an empty entry, so a missing key costs one
    // statement and not one for each repaint.
    if (!looked_.value(k.name()).contains(wanted)) {
        const std::optional<Statement> read = lookupRead(keyField, key);
        if (!read) {
            readWhole();
            // The dataset is whole now, so this call goes to locate() and does not come back here.
            return lookup(keyField, key, resultField);
        }
        Result answer = connection_.run(read->sql, read->parameters);
        keepLookup(keyField, key, answer);
    }
    const std::optional<Record>& hit = looked_[k.name()][wanted];
    return hit ? recordValue(*hit, result, -1) : QVariant();
}

std::optional<Statement> Dataset::lookupRead(const QString& keyField, const QVariant& key) const
{
    QList<Parameter> parameters;
    const QString select = narrowableSelect(parameters);
    if (select.isEmpty())
        return std::nullopt;
    const Field& k = field(keyField);
    // Parameters are positional: those of the inner select stand first in the text, so the key has
    // to be added after them.
    parameters << Parameter{key, k.type_};
    return Statement::query(QStringLiteral("SELECT * FROM (%1) AS zem_one WHERE %2 = ?")
                                .arg(select, quotedName(k.name())),
                            parameters);
}

bool Dataset::answersLookup(const QString& keyField, const QVariant& key) const
{
    // Answers from memory alone and runs no statement for the key; a key kept as not found counts
    // as answered.
    const QString wanted = keyText(key);
    const Field& k = field(keyField);
    if (looked_.value(k.name()).contains(wanted))
        return true;
    for (int p = 0; p < static_cast<int>(order_.size()); ++p)
        if (keyText(recordValue(*recordAt(p), k, p)) == wanted)
            return true;
    return false;
}

void Dataset::keepLookup(const QString& keyField, const QVariant& key, Result& result) const
{
    // Up to two records: a key that one record holds lets the result end here, so that no rest
    // of it is left to be cancelled.
    std::vector<Record> found;
    // If several records hold the key, the first one read is kept.
    readRecords(result, 1, found);
    looked_[field(keyField).name()].insert(
        keyText(key),
        found.empty() ? std::nullopt : std::optional<Record>(std::move(found.front())));
}

int Dataset::locate(const QString& fieldName, const QVariant& value) const
{
    const QString wanted = keyText(value);
    if (wanted.isNull() || !active())
        return -1;
    const Field& f = field(fieldName);
    auto index = indexes_.find(f.name());
    if (index == indexes_.end()) {
        QHash<QString, int> built;
        built.reserve(recordCount());
        // Runs from the last record to the first because insert() replaces an earlier entry: for a
        // key at positions 2 and 5, 5 goes in first and 2 replaces it, so the first record wins.
        // recordCount() has by then completed the dataset, so the positions cover all of it.
        for (int p = recordCount() - 1; p >= 0; --p)
            built.insert(keyText(recordValue(*recordAt(p), f, p)), p);
        index = indexes_.insert(f.name(), built);
    }
    return index->value(wanted, -1);
}

void Dataset::setFieldValue(Field& f, const QVariant& value)
{
    // Calculated fields can be written only while OnCalcFields runs, and the value goes into the
    // record being calculated, so no edit has to be open.
    if (f.kind_ == FieldKind::Calculated) {
        if (!calculating_)
            throw DatabaseError(QStringLiteral("Поле «%1» изменять нельзя.").arg(f.name()));
        calculating_->calculated[f.slot_] = normalizedValue(value, f.type_);
        return;
    }
    if (!isEditing())
        throw DatabaseError(
            QStringLiteral(
                "%1: запись не редактируется, и изменить её нельзя. Начните заново с номера листа.")
                .arg(name_));
    if (f.readOnly_)
        throw DatabaseError(QStringLiteral("Поле «%1» изменять нельзя.").arg(f.name()));
    if (f.kind_ == FieldKind::Lookup) {
        Dataset& lookupSet = *f.lookupDataset_;
        // The chosen text is turned back into its key; locate() reads the lookup set to its end
        // for this. An empty value that is not in the list clears the key, any other unknown text
        // is refused.
        const int position = lookupSet.locate(f.lookupResultFieldName_, value);
        if (position < 0 && !keyText(value).isEmpty())
            throw DatabaseError(
                QStringLiteral("«%1» нет в списке поля «%2». Выберите значение из списка.")
                    .arg(value.toString(), f.name()));
        const QVariant key =
            position < 0 ? QVariant()
                         : lookupSet.valueAt(position + 1, lookupSet.field(f.lookupKeyFieldName_));
        // Goes through this method again, so a read-only key field refuses the change, and widgets
        // that show the key are told as well as those that show the lookup field.
        setFieldValue(field(f.keyFieldName_), key);
        notifyRecordChanged(&f);
        return;
    }
    editBuffer_.values[f.slot_] = normalizedValue(value, f.type_);
    editBuffer_.calculatedValid = false;
    notifyRecordChanged(&f);
}

// ---- Dataset: editing ----

void Dataset::checkEditing() const
{
    if (!isEditing())
        throw DatabaseError(
            QStringLiteral(
                "%1: запись не редактируется, и изменить её нельзя. Начните заново с номера листа.")
                .arg(name_));
}

void Dataset::startEdit()
{
    checkActive();
    if (updateTable_.isEmpty())
        throw DatabaseError(
            QStringLiteral("%1: набор данных только для чтения, изменить его нельзя.").arg(name_));
    if (current_ < 0)
        throw DatabaseError(QStringLiteral("%1: нет записи для редактирования. Проверьте номер "
                                           "листа или обратитесь к администратору.")
                                .arg(name_));
}

void Dataset::edit()
{
    if (isEditing())
        return;
    try {
        startEdit();
    } catch (const DatabaseError& e) {
        // The handler is told of the failure but cannot swallow it: the error goes on to the
        // caller.
        if (OnEditError)
            OnEditError(*this, e);
        throw;
    }
    // A copy is edited, and the record in records_ stays as read. writeChanges() needs both, to
    // find the changed fields and to address the row by its old key.
    editBuffer_ = *recordAt(current_);
    editBuffer_.calculatedValid = false;
    state_ = DatasetState::Edit;
    notifyStateChanged();
}

void Dataset::insert()
{
    // The new record goes before the current one, or to position 0 in an empty dataset; append()
    // passes -1 for the end.
    startInsert(std::max(current_, 0));
}

void Dataset::append()
{
    startInsert(-1);
}

void Dataset::startInsert(int position)
{
    checkActive();
    // A new record joins the whole result.
    readWhole();
    if (isEditing())
        post();
    if (updateTable_.isEmpty())
        throw DatabaseError(
            QStringLiteral("%1: набор данных только для чтения, изменить его нельзя.").arg(name_));
    // Called before anything changes, so a handler that throws here prevents the insert.
    if (BeforeInsert)
        BeforeInsert(*this);
    editBuffer_ = Record{};
    editBuffer_.values.resize(dataFieldCount_);
    insertPosition_ = position < 0 ? static_cast<int>(order_.size()) : position;
    state_ = DatasetState::Insert;
    notifyStateChanged();
    notifyDataSetChanged();
    // The handler may end the insert or close the dataset; nothing follows it here.
    if (AfterInsert)
        AfterInsert(*this);
}

void Dataset::post()
{
    checkEditing();
    // Widgets may still hold text that was typed but not handed over; without this signal it would
    // be missing from the write.
    for (DataSource* s : sources_)
        emit s->updateRecord();
    // The receivers of the signal, and BeforePost below, may cancel the edit or close the dataset.
    // Each is followed by a check, so that no empty buffer is written.
    checkEditing();
    if (BeforePost)
        BeforePost(*this);
    checkEditing();
    // On a failure the state and the buffer stay as they are, so the edit can be corrected and
    // posted again or cancelled.
    try {
        writeRecord();
    } catch (const DatabaseError& e) {
        if (OnPostError)
            OnPostError(*this, e);
        throw;
    }
    if (state_ == DatasetState::Insert) {
        records_.push_back(editBuffer_);
        // The record goes to the end of records_ and only its number is put in place. With three
        // records and insertPosition_ 1, order_ changes from 0 1 2 to 0 3 1 2 and current_ becomes
        // 1.
        order_.insert(order_.begin() + insertPosition_, static_cast<int>(records_.size() - 1));
        current_ = insertPosition_;
    } else {
        records_[static_cast<size_t>(order_[static_cast<size_t>(current_)])] = editBuffer_;
    }
    Record& posted = records_[static_cast<size_t>(order_[static_cast<size_t>(current_)])];
    posted.calculatedValid = false;
    // The server gave the row a version that the client does not know.
    if (!versionField_.isEmpty())
        if (const Field* version = findField(versionField_))
            posted.values[version->slot_] = QVariant();
    editBuffer_ = {};
    state_ = DatasetState::Browse;
    eof_ = false;
    recordsChanged();
    notifyStateChanged();
    notifyDataSetChanged();
    if (AfterPost)
        AfterPost(*this);
}

Dataset::PendingEdit Dataset::pendingEdit() const
{
    if (state_ != DatasetState::Edit)
        throw DatabaseError(
            QStringLiteral("%1: запись не открыта для изменения. Начните заново с номера листа.")
                .arg(name_));
    PendingEdit edit;
    edit.position_ = current_;
    // Both forms are kept because a write inside a transaction may fail only when the transaction
    // ends. By then post() has replaced the record with the edited values and blanked its version.
    edit.read_ = recordAt(current_)->values;
    edit.edited_ = editBuffer_.values;
    return edit;
}

void Dataset::resumeEdit(const PendingEdit& edit)
{
    checkActive();
    // The dataset may have been read anew with fewer records; an edit whose position is gone is
    // dropped without an error.
    if (edit.position_ < 0 || edit.position_ >= static_cast<int>(order_.size()))
        return;
    current_ = edit.position_;
    Record& record = records_[static_cast<size_t>(order_[static_cast<size_t>(current_)])];
    // With the values as read put back, writeChanges() finds the same differences again. A field
    // read as 4 and edited to 5 stands as 5 in both places after post(), and would otherwise count
    // as unchanged. The version returns as well.
    record.values = edit.read_;
    record.calculatedValid = false;
    editBuffer_ = {};
    editBuffer_.values = edit.edited_;
    state_ = DatasetState::Edit;
    recordsChanged();
    notifyStateChanged();
    notifyDataSetChanged();
}

bool Dataset::readOnThisConnection() const
{
    // The opening number changes with each reconnection, so records read before a loss do not
    // pass, even though the connection is open again.
    return active() && connection_.isOpen() && !connection_.isLost() &&
           connection_.opening() == readOnOpening_;
}

void Dataset::cancel()
{
    if (!isEditing())
        return;
    // An inserted record is not in records_ before post(), so dropping the buffer removes it;
    // current_ has not moved.
    editBuffer_ = {};
    state_ = DatasetState::Browse;
    notifyStateChanged();
    notifyDataSetChanged();
}

void Dataset::writeRecord()
{
    if (state_ == DatasetState::Insert)
        writeNewRecord();
    else
        writeChanges();
}

QStringList Dataset::keyFieldNames()
{
    // Named key fields come first, then auto-increment fields, and only then is the engine asked.
    // Its answer is cached until setUpdateTable() names a table again.
    if (!keyFields_.isEmpty())
        return keyFields_;
    QStringList autoIncrement;
    for (const auto& f : fields_)
        if (f->kind_ == FieldKind::Data && f->type_ == FieldType::AutoIncrement)
            autoIncrement << f->name();
    if (!autoIncrement.isEmpty())
        return autoIncrement;
    if (!primaryKey_)
        primaryKey_ = connection_.primaryKey(updateTable_);
    if (primaryKey_->isEmpty())
        throw DatabaseError(QStringLiteral("%1: у таблицы нет ключа, по которому можно записать "
                                           "изменения. Обратитесь к администратору.")
                                .arg(name_));
    return *primaryKey_;
}

void Dataset::writeChanges()
{
    const Record& original = *recordAt(current_);
    // The version is the server's to change.
    const Field* serverVersion = versionField_.isEmpty() ? nullptr : findField(versionField_);
    QStringList assignments;
    QList<Parameter> parameters;
    for (const auto& f : fields_) {
        // Only changed fields are sent, so a post without changes runs no statement.
        if (f->kind_ != FieldKind::Data || f.get() == serverVersion ||
            sameValue(editBuffer_.values[f->slot_], original.values[f->slot_]))
            continue;
        assignments << quotedName(f->name()) + QStringLiteral(" = ?");
        parameters << Parameter{editBuffer_.values[f->slot_], f->type_};
    }
    if (assignments.isEmpty())
        return;
    QStringList conditions;
    for (const QString& keyName : keyFieldNames()) {
        const Field& key = field(keyName);
        conditions << quotedName(key.name()) + QStringLiteral(" = ?");
        // The key's value as read, not as edited: a changed key still has to find the old row.
        // Parameters follow the question marks of the text, first the assignments, then the key,
        // then the version.
        parameters << Parameter{original.values.value(key.slot_), key.type_};
    }
    if (!versionField_.isEmpty()) {
        const Field& version = field(versionField_);
        const QVariant& read = original.values.value(version.slot_);
        // post() blanks the version in the record, so a second change without a fresh read stops
        // here before a statement is sent.
        if (!read.isValid() || read.isNull())
            throw DatabaseError(
                QStringLiteral("%1: эту запись уже записали, и какой её видит база данных "
                               "теперь, программе неизвестно. Откройте запись заново, чтобы "
                               "изменить её ещё раз.")
                    .arg(name_));
        conditions << quotedName(version.name()) + QStringLiteral(" = ?");
        parameters << Parameter{read, version.type_};
    }
    // With names quoted, a changed p35 of the grade record gives: UPDATE mark_mag SET p35 = ?
    // WHERE id_mark_mag = ? AND zem_version = ?.
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                            .arg(quotedName(updateTable_), assignments.join(QLatin1String(", ")),
                                 conditions.join(QLatin1String(" AND ")));
    // If the row was changed or deleted since it was read, the condition matches nothing, and
    // write() raises the given text in place of overwriting the other change.
    connection_.write(sql, parameters, kRecordChangedText);
}

void Dataset::writeNewRecord()
{
    QStringList columns;
    QList<Parameter> parameters;
    const Field* identity = nullptr;
    for (const auto& f : fields_) {
        if (f->kind_ != FieldKind::Data)
            continue;
        // The server assigns this value, so it is left out of the INSERT and read back below.
        if (f->type_ == FieldType::AutoIncrement) {
            identity = f.get();
            continue;
        }
        const QVariant& v = editBuffer_.values[f->slot_];
        // Empty fields are left out, so the server fills those columns with their defaults.
        if (v.isValid() && !v.isNull()) {
            columns << f->name();
            parameters << Parameter{v, f->type_};
        }
    }
    if (!identity) {
        connection_.execute(insertStatement(updateTable_, columns), parameters);
        return;
    }
    // Runs at once and does not wait with the writes of a transaction, because the new key is
    // needed for the record. It is put straight into the buffer, past the read-only check, and
    // post() then copies it into records_.
    Result result = connection_.run(
        connection_.engine().insertReturningIdentity(updateTable_, columns, identity->name()),
        parameters);
    if (result.next())
        editBuffer_.values[identity->slot_] = normalizedValue(result.value(0), identity->type_);
}

// ---- Dataset: notifications ----

void Dataset::recordsChanged()
{
    // The index holds positions and looked_ holds copies of records; both would give old answers
    // after a change.
    indexes_.clear();
    looked_.clear();
}

void Dataset::notifyDataSetChanged() const
{
    // A change that falls in a disabled stretch is only noted; enableControls() makes up for any
    // number of them with one pair of signals.
    if (controlsDisabled_ > 0) {
        controlsMissedChanges_ = true;
        return;
    }
    for (DataSource* s : sources_)
        emit s->dataSetChanged();
}

void Dataset::notifyRecordChanged(Field* f) const
{
    if (controlsDisabled_ > 0) {
        controlsMissedChanges_ = true;
        return;
    }
    for (DataSource* s : sources_)
        emit s->recordChanged(f);
}

void Dataset::notifyStateChanged() const
{
    if (controlsDisabled_ > 0) {
        controlsMissedChanges_ = true;
        return;
    }
    for (DataSource* s : sources_)
        emit s->stateChanged();
}

ControlsDisabled::~ControlsDisabled()
{
    try {
        enable();
    } catch (const DatabaseError&) {
        // Reached only when a failure ended the work before enable(): that one goes on.
    }
}

void ControlsDisabled::enable()
{
    // The pointer is taken out before the call, so the destructor does nothing after an explicit
    // enable(). Calling enable() yourself lets an error from the refresh reach the caller, while
    // the destructor holds back a DatabaseError.
    if (Dataset* dataset = std::exchange(dataset_, nullptr))
        dataset->enableControls();
}

void Dataset::disableControls()
{
    ++controlsDisabled_;
}

void Dataset::enableControls()
{
    // Calls nest: after two disableControls() the first enableControls() only lowers the count
    // from 2 to 1, and the second one sends the signals. A call without a matching disable does
    // nothing.
    if (controlsDisabled_ == 0 || --controlsDisabled_ > 0 || !controlsMissedChanges_)
        return;
    controlsMissedChanges_ = false;
    notifyStateChanged();
    notifyDataSetChanged();
}

// ---- DataSource ----

DataSource::~DataSource()
{
    // Takes this source off the dataset's list, which would otherwise signal a destroyed object.
    setDataSet(nullptr);
}

void DataSource::setDataSet(Dataset* dataset)
{
    if (dataset_ == dataset)
        return;
    // Both sides of the link change together: sources_ of the old and the new dataset has to agree
    // with dataset_, since each destructor relies on it.
    if (dataset_)
        dataset_->sources_.removeAll(this);
    dataset_ = dataset;
    if (dataset_)
        dataset_->sources_.append(this);
    emit dataSetChanged();
}

// ---- Query, StoredProcedure, Table ----

void Query::setSql(const QString& sql, const QList<Parameter>& parameters)
{
    // readWhole() runs the opening statement again while the dataset is open, so the text and its
    // parameters must not change until it is closed.
    checkInactive();
    sql_ = sql;
    parameters_ = parameters;
}

Statement Query::openingStatement() const
{
    return Statement::query(sql_, parameters_);
}

QString Query::narrowableSelect(QList<Parameter>& parameters) const
{
    // The parameters go along with the text, because lookupRead() wraps it unchanged with its
    // question marks inside.
    parameters = parameters_;
    return sql_;
}

int Query::execSql()
{
    return connection().execute(sql_, parameters_);
}

void Query::execWrite()
{
    // No text for a missing row is given, so a statement that changes nothing does not count as a
    // failure. Inside a transaction it waits for the commit, whereas execSql() needs the count and
    // runs at once.
    connection().write(sql_, parameters_);
}

ProcedureParameter& StoredProcedure::parameter(const QString& name)
{
    // Returns the parameter itself, so a value set through it is used by the next opening. Names
    // are compared without regard to case.
    for (ProcedureParameter& p : parameters_)
        if (p.name.compare(name, Qt::CaseInsensitive) == 0)
            return p;
    throw DatabaseError(
        QStringLiteral("Параметр «%1» не найден. Обратитесь к разработчикам программы.").arg(name));
}

Statement StoredProcedure::openingStatement() const
{
    QList<Parameter> inputs;
    // Values are passed by position, so the parameters have to be declared in the procedure's own
    // order.
    for (const ProcedureParameter& p : parameters_)
        if (p.direction == ParameterDirection::Input)
            inputs << Parameter{p.value, p.type};
    return Statement::call(procedureName_, inputs);
}

void Table::setTableName(const QString& table)
{
    checkInactive();
    table_ = table;
    // The table read is also the table written, which makes the dataset editable.
    setUpdateTable(table);
}

Statement Table::openingStatement() const
{
    return Statement::query(QStringLiteral("SELECT * FROM ") + quotedName(table_));
}

QString Table::narrowableSelect(QList<Parameter>&) const
{
    return QStringLiteral("SELECT * FROM ") + quotedName(table_);
}

QString Dataset::narrowableSelect(QList<Parameter>&) const
{
    // The empty text tells lookupRead() that the statement cannot be narrowed to one key;
    // lookupByKey() then reads the whole dataset.
    return {};
}
