#include "ReadAhead.h"

#include "Connection.h"
#include "Dataset.h"
#include "Error.h"

#include <algorithm>

namespace {

const QString kNotReadAheadText = QStringLiteral(
    "%1: набор данных открыт не из прочитанного заранее. Обратитесь к разработчикам программы.");

} // namespace

ReadAhead::ReadAhead(Connection& connection)
    : connection_(connection)
{
}

ReadAhead::~ReadAhead() = default;

void ReadAhead::add(Dataset& dataset, int firstRows)
{
    if (dataset.active())
        return;
    Read read;
    read.dataset = &dataset;
    read.statement = dataset.openingStatement();
    // A dataset that opens whole is never cut to its first rows.
    if (!read.statement.procedure && !dataset.opensWhole_)
        read.statement.firstRows = firstRows;
    reads_.push_back(std::move(read));
}

void ReadAhead::addLookupsOf(const Dataset& master)
{
    if (!master.active() || master.current_ < 0)
        return;
    for (int i = 0; i < master.fieldCount(); ++i) {
        const Field* f = &master.fieldAt(i);
        if (f->kind() != FieldKind::Lookup)
            continue;
        Dataset& lookupSet = *f->lookupDataset();
        const bool opened = std::any_of(reads_.begin(), reads_.end(), [&](const Read& r) {
            return !r.lookup && r.dataset == &lookupSet;
        });
        if (opened || !lookupSet.active() || lookupSet.whole_)
            continue;
        const QVariant key = master.field(f->keyFieldName()).value();
        if (key.isNull() || lookupSet.answersLookup(f->lookupKeyFieldName(), key))
            continue;
        const bool asked = std::any_of(reads_.begin(), reads_.end(), [&](const Read& r) {
            return r.lookup && r.dataset == &lookupSet &&
                   r.keyField.compare(f->lookupKeyFieldName(), Qt::CaseInsensitive) == 0 &&
                   sameValue(r.key, key);
        });
        if (asked)
            continue;
        std::optional<Statement> statement = lookupSet.lookupRead(f->lookupKeyFieldName(), key);
        if (!statement)
            continue;
        Read read;
        read.dataset = &lookupSet;
        read.statement = std::move(*statement);
        read.lookup = true;
        read.keyField = f->lookupKeyFieldName();
        read.key = key;
        reads_.push_back(std::move(read));
    }
}

void ReadAhead::fetch()
{
    fetched_ = true;
    // One opening alone goes as usual: nothing would travel with it.
    if (reads_.size() == 1 && !reads_.front().lookup)
        return;
    if (reads_.empty())
        return;
    QList<Statement> statements;
    for (const Read& r : reads_)
        statements << r.statement;
    std::vector<Result> results = connection_.runTogether(statements);
    for (size_t i = 0; i < reads_.size(); ++i)
        reads_[i].result = std::move(results[i]);
}

ReadAhead::Read& ReadAhead::readOf(Dataset& dataset)
{
    for (Read& r : reads_)
        if (!r.lookup && r.dataset == &dataset && fetched_)
            return r;
    throw DatabaseError(kNotReadAheadText.arg(dataset.name()));
}

void ReadAhead::open(Dataset& dataset)
{
    Read& read = readOf(dataset);
    read.done = true;
    std::optional<Result> result = std::exchange(read.result, std::nullopt);
    dataset.openWith(std::move(result));
}

void ReadAhead::openAll()
{
    for (Read& r : reads_) {
        if (r.done)
            continue;
        r.done = true;
        std::optional<Result> result = std::exchange(r.result, std::nullopt);
        if (!r.lookup)
            r.dataset->openWith(std::move(result));
        else if (result && r.dataset->active())
            r.dataset->keepLookup(r.keyField, r.key, *result);
    }
}
