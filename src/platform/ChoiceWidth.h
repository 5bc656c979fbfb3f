#pragma once

#include "data/DataSource.h"

#include <QFont>
#include <QObject>
#include <QString>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

class Dataset;

// What a grid's lookup column asks of its drop-down list: the width of the longest text it
// offers, in one font, so that every choice shows whole, and the cell's text by its key.
// Shaping a text takes microseconds, and a list of a university's teachers has thousands, read
// at the sign-in; the grid fits its columns whenever its record is shown. So the list's texts
// are taken as soon as it has been opened, sorted or changed (which reads it whole, as its
// first fitting would), a long list is measured in the background, on a few threads, while the
// clerk has not yet asked for a record, and the width is kept until the texts change: the same
// texts in another order keep it. The list's index by key, which the first lookup of a cell's
// text would build, is built then too. The list's own data source tells of each change; a
// change made while the list's controls are disabled is seen once they are enabled.
class ChoiceWidth : public QObject {
    Q_OBJECT

public:
    // Reads the list's `resultField`, looked up by `keyField`; measures in `font` until asked
    // for another.
    ChoiceWidth(Dataset& list, QString keyField, QString resultField, const QFont& font,
                QObject* parent = nullptr);
    ~ChoiceWidth() override;

    // The list, or null once it is gone.
    const Dataset* list() const { return watcher_.dataSet(); }
    const QString& keyField() const { return keyField_; }
    const QString& resultField() const { return resultField_; }

    // The width of the widest choice in `font`, 0 for a closed list; waits for a measurement
    // under way, and measures at once what is not measured.
    int longest(const QFont& font);

    // Lists of more texts than this are measured in the background, in parts of at least as
    // many, on at most kMostThreads threads.
    static constexpr int kMeasuredAtOnce = 100;
    static constexpr int kMostThreads = 4;

    struct Fingerprint {
        qsizetype count = -1;
        size_t first = 0;
        size_t second = 0;
        bool operator==(const Fingerprint&) const = default;
    };

private:
    void listChanged();
    QStringList texts() const;
    void startMeasuring();
    void stopMeasuring();

    DataSource watcher_;
    QString keyField_;
    QString resultField_;
    QFont font_;
    std::optional<int> width_;
    // Of the texts measured or being measured.
    Fingerprint fingerprint_;
    std::vector<std::future<int>> measuring_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};
