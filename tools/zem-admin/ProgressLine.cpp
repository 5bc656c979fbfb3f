#include "ProgressLine.h"

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

bool standardErrorIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

} // namespace

ProgressLine::ProgressLine(QString title)
    : title_(std::move(title))
    , enabled_(standardErrorIsTerminal())
{
    clock_.start();
}

ProgressLine::~ProgressLine()
{
    if (!shown_)
        return;
    done_ = steps_;
    show();
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void ProgressLine::startStage(const QString& stage, qint64 steps)
{
    stage_ = stage;
    steps_ = steps;
    done_ = 0;
    show();
}

void ProgressLine::showIfDue()
{
    if (clock_.elapsed() - lastShownMs_ >= kShowEveryMs)
        show();
}

void ProgressLine::show()
{
    if (!enabled_)
        return;
    const qint64 percent = steps_ > 0 ? done_ * 100 / steps_ : 100;
    QString line = QStringLiteral("%1: %2 %3% (%4 с)")
                       .arg(title_, stage_)
                       .arg(percent)
                       .arg(clock_.elapsed() / 1000);
    const int length = int(line.size());
    // Blanks wipe what a longer line before left behind.
    line += QString(qMax(0, lastLength_ - length), u' ');
    lastLength_ = length;
    std::fputs((u'\r' + line).toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    shown_ = true;
    lastShownMs_ = clock_.elapsed();
}
