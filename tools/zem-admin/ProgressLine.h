#pragma once

#include <QElapsedTimer>
#include <QString>

// A line on the terminal that tells how far a long build has come, rewritten in place on
// standard error. Nothing is written when standard error is no terminal, so that scripts and
// logs see only the outcome.
class ProgressLine {
public:
    explicit ProgressLine(QString title);
    // Ends the line, so that what follows starts on a line of its own.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A new stage of `steps` steps, such as the rows of one table.
    void startStage(const QString& stage, qint64 steps);
    void advance()
    {
        // Looking at the clock for every row would cost more than some rows do.
        if (++done_ % kStepsBetweenLooks == 0)
            showIfDue();
    }

    // A step that costs far more than looking at the clock, such as a page drawn.
    void advanceLongStep()
    {
        ++done_;
        showIfDue();
    }

private:
    static constexpr qint64 kStepsBetweenLooks = 4096;
    static constexpr qint64 kShowEveryMs = 100;

    void showIfDue();
    void show();

    QString title_;
    QString stage_;
    qint64 steps_ = 0;
    qint64 done_ = 0;
    bool enabled_;
    bool shown_ = false;
    qint64 lastShownMs_ = 0;
    int lastLength_ = 0;
    QElapsedTimer clock_;
};
