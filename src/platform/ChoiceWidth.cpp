#include "ChoiceWidth.h"

#include "data/Dataset.h"
#include "data/Error.h"
#include "data/Field.h"

#include <QFontMetrics>
#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// 0 when cancelled.
int widestText(const QStringList& texts, const QFont& font,
               const std::atomic<bool>* cancelled = nullptr)
{
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const QString& text : texts) {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            return 0;
        widest = std::max(widest, metrics.horizontalAdvance(text));
    }
    return widest;
}

// The same font with a private part of its own, for another thread: a copy would share the
// widget's, whose font engines each thread that measures with it replaces by its own.
std::optional<QFont> fontOfItsOwn(const QFont& font)
{
    QFont own;
    if (!own.fromString(font.toString()) || own != font || own.isCopyOf(font) ||
        own.isCopyOf(QFont()))
        return std::nullopt;
    return own;
}

// Two sums of the texts' hashes, and their count: the same for the same texts in any order.
ChoiceWidth::Fingerprint fingerprintOf(const QStringList& texts)
{
    ChoiceWidth::Fingerprint sums{texts.size(), 0, 0};
    for (const QString& text : texts) {
        sums.first += qHash(text, size_t(0x5bd1e995));
        sums.second += qHash(text, size_t(0x27d4eb2f));
    }
    return sums;
}

QStringList textsOf(const Dataset& list, const Field& result)
{
    QStringList texts;
    const int rows = list.rowCount();
    texts.reserve(rows);
    for (int row = 1; row <= rows; ++row)
        texts << valueText(list.valueAt(row, result), result.type());
    return texts;
}

} // namespace

ChoiceWidth::ChoiceWidth(Dataset& list, QString keyField, QString resultField, const QFont& font,
                         QObject* parent)
    : QObject(parent)
    , keyField_(std::move(keyField))
    , resultField_(std::move(resultField))
    , font_(font)
{
    watcher_.setDataSet(&list);
    connect(&watcher_, &DataSource::dataSetChanged, this, &ChoiceWidth::listChanged);
    connect(&watcher_, &DataSource::recordChanged, this, &ChoiceWidth::listChanged);
    startMeasuring();
}

ChoiceWidth::~ChoiceWidth()
{
    disconnect(&watcher_, nullptr, this, nullptr);
    stopMeasuring();
}

int ChoiceWidth::longest(const QFont& font)
{
    if (font != font_) {
        stopMeasuring();
        width_.reset();
        font_ = font;
    }
    if (!width_ && !measuring_.empty()) {
        int widest = 0;
        for (std::future<int>& part : measuring_)
            widest = std::max(widest, part.get());
        measuring_.clear();
        cancelled_.reset();
        width_ = widest;
    }
    if (!width_) {
        const Dataset* list = watcher_.dataSet();
        if (!list || !list->active())
            return 0;
        width_ = widestText(textsOf(*list, list->field(resultField_)), font_);
    }
    return *width_;
}

void ChoiceWidth::listChanged()
{
    startMeasuring();
}

void ChoiceWidth::startMeasuring()
{
    const Dataset* list = watcher_.dataSet();
    const Field* result = list && list->active() ? list->findField(resultField_) : nullptr;
    QStringList texts;
    if (result) {
        try {
            texts = textsOf(*list, *result);
            // Any key builds the index of all of them.
            if (list->findField(keyField_))
                list->locate(keyField_, 0);
        } catch (const Error&) {
            // The list's read failed: it fails again where the width is asked for, and is
            // reported there.
            result = nullptr;
        }
    }
    // The same texts in another order (the list sorted, or read again as it was) keep their
    // width, measured or being measured.
    const Fingerprint fingerprint = result ? fingerprintOf(texts) : Fingerprint{};
    if (result && fingerprint == fingerprint_ && (width_ || !measuring_.empty()))
        return;
    stopMeasuring();
    width_.reset();
    fingerprint_ = fingerprint;
    if (!result || texts.size() <= kMeasuredAtOnce)
        return;
    // In parts, on as many processors as there are to spare, so that the width is ready by
    // the first record even where the list is read just before it.
    const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
    const int parts = int(std::clamp<qsizetype>(texts.size() / kMeasuredAtOnce, 1,
                                                std::min(processors, kMostThreads)));
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    const qsizetype size = (texts.size() + parts - 1) / parts;
    for (qsizetype from = 0; from < texts.size(); from += size) {
        std::optional<QFont> font = fontOfItsOwn(font_);
        if (!font)
            break;
        try {
            measuring_.push_back(
                std::async(std::launch::async, [part = texts.mid(from, size),
                                                font = std::move(*font), cancelled = cancelled_] {
                    return widestText(part, font, cancelled.get());
                }));
        } catch (const std::system_error&) {
            // No thread to spare: measured when asked.
            break;
        }
    }
    // All parts or none: what is measured in part is measured again when asked.
    if (qsizetype(measuring_.size()) * size < texts.size())
        stopMeasuring();
}

void ChoiceWidth::stopMeasuring()
{
    if (cancelled_)
        cancelled_->store(true, std::memory_order_relaxed);
    for (std::future<int>& part : measuring_)
        part.wait();
    measuring_.clear();
    cancelled_.reset();
}
