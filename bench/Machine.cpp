/*
 * Reads what Linux tells under /proc of the processor, the memory and the load, and joins it with
 * the versions of Qt and SQLite into one line of text. Each reading opens its file anew and takes
 * one group of a regular expression, so nothing is kept between calls. A missing file or field
 * comes back as an empty text, which machineDescription() words as unknown and statusKb() turns
 * into -1.
 */
#include "Machine.h"

#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QThread>
#include <sqlite3.h>

namespace {

// The first match's first group in a text file of the system; empty when there is none.
QString readFromSystemFile(const QString& path, const QRegularExpression& pattern)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return pattern.match(QString::fromUtf8(file.readAll())).captured(1).trimmed();
}

// The line "VmHWM:   51234 kB" gives 51234 for the field "VmHWM"; toLongLong() fails on the empty
// text of a missing field, hence -1.
qint64 statusKb(const char* field)
{
    const QString value =
        readFromSystemFile(QStringLiteral("/proc/self/status"),
                           QRegularExpression(QStringLiteral(R"(%1:\s*(\d+) kB)").arg(field)));
    bool ok = false;
    const qint64 kb = value.toLongLong(&ok);
    return ok ? kb : -1;
}

} // namespace

QString machineDescription()
{
    const QString cpu =
        readFromSystemFile(QStringLiteral("/proc/cpuinfo"),
                           QRegularExpression(QStringLiteral(R"(model name\s*:\s*([^\n]*))")));
    const QString memoryKb =
        readFromSystemFile(QStringLiteral("/proc/meminfo"),
                           QRegularExpression(QStringLiteral(R"(MemTotal:\s*(\d+))")));
    // The file counts in kB, and 1 << 20 of them make one GiB: 16777216 becomes "16.0 GiB".
    const QString memory =
        memoryKb.isEmpty()
            ? QStringLiteral("unknown")
            : QStringLiteral("%1 GiB").arg(memoryKb.toDouble() / (1 << 20), 0, 'f', 1);
    const QString load = readFromSystemFile(
        QStringLiteral("/proc/loadavg"), QRegularExpression(QStringLiteral(R"(^(\S+ \S+ \S+))")));
    // The first arg() fills %1 alone; the second fills %2 to %7 in one pass, so a percent sign in
    // the processor's model is not taken for a marker.
    return QStringLiteral("%1 processors (%2), %3 memory, load average (1, 5, 15 min) %4; Qt %5 "
                          "(platform %6), "
                          "SQLite %7")
        .arg(QThread::idealThreadCount())
        .arg(cpu.isEmpty() ? QStringLiteral("model unknown") : cpu, memory,
             load.isEmpty() ? QStringLiteral("unknown") : load, QString::fromLatin1(qVersion()),
             QGuiApplication::platformName(), QString::fromLatin1(sqlite3_libversion()));
}

QString loadAverage()
{
    return readFromSystemFile(QStringLiteral("/proc/loadavg"),
                              QRegularExpression(QStringLiteral(R"(^(\S+ \S+ \S+))")));
}

qint64 peakResidentKb()
{
    return statusKb("VmHWM");
}

void restartPeakResident()
{
    // "5" resets the peak; a system without the file keeps the peak of the whole process.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}
