#pragma once

#include "Engine.h"

#include <QList>
#include <QVariant>
#include <optional>
#include <vector>

class Connection;
class Dataset;

// Reads that do not depend on each other's results, sent to the engine together
// (Connection::runTogether) and consulted afterwards in the caller's own order: each dataset
// opens with its own result, and a read's failure is raised where its dataset opens, as if it
// had been read only then. What is not consulted is dropped with this object.
class ReadAhead {
public:
    explicit ReadAhead(Connection& connection);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The dataset's opening, with its statement and parameters as they are now; `firstRows`
    // cuts the result to the rows the dataset reads on opening (0: all).
    void add(Dataset& dataset, int firstRows = 0);
    // The one-key reads that showing the current record of `master` asks of its lookup
    // datasets: one for each lookup whose dataset is open and holds neither the key nor its
    // absence yet. Lookup datasets that this object opens are left out.
    void addLookupsOf(const Dataset& master);

    // Sends what was added. A single opening goes as the dataset would send it alone.
    void fetch();
    // Opens the dataset with its result; it must have been added and fetched.
    void open(Dataset& dataset);
    // Opens every dataset added and keeps every lookup's answer, in the order they were
    // added; the first failure goes on.
    void openAll();

private:
    struct Read {
        Dataset* dataset = nullptr;
        Statement statement;
        bool lookup = false;
        QString keyField;
        QVariant key;
        std::optional<Result> result;
        bool done = false;
    };
    Read& readOf(Dataset& dataset);

    Connection& connection_;
    std::vector<Read> reads_;
    bool fetched_ = false;
};
