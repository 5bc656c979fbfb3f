#include "ChildProcesses.h"

#include "Waits.h"

#include <stdexcept>

namespace {

// A child's start and end, as long as this machine takes for them.
const int kStartMs = scaledWaitMs(10000);
const int kEndMs = scaledWaitMs(10000);

// Reads from the process until a whole line is there or the deadline passes.
QString readLine(QProcess& process, QDeadlineTimer deadline)
{
    while (!process.canReadLine() && !deadline.hasExpired() &&
           process.state() != QProcess::NotRunning)
        process.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
    return process.canReadLine() ? QString::fromUtf8(process.readLine()).trimmed() : QString();
}

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(kEndMs);
}

} // namespace

LockHolder::LockHolder(const QString& databasePath)
{
    process_.start(QStringLiteral(ZEM_LOCK_HOLDER_PATH), {databasePath});
    const QString said = readLine(process_, QDeadlineTimer(kStartMs));
    if (said != QLatin1String("locked")) {
        const QString why = QString::fromUtf8(process_.readAllStandardError());
        stop(process_);
        throw std::runtime_error("the lock holder did not take the lock: " + why.toStdString());
    }
}

LockHolder::~LockHolder()
{
    release();
}

void LockHolder::release()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.write("release\n");
    process_.waitForBytesWritten(kEndMs);
    process_.closeWriteChannel();
    if (!process_.waitForFinished(kEndMs))
        stop(process_);
}

WorkstationProcess::WorkstationProcess(const QString& folder, const QString& connectionString,
                                       int userId, const WorkstationMeeting& meeting,
                                       const QList<int>& sheets)
{
    QStringList arguments{folder, connectionString, QString::number(userId), meeting.folder,
                          QString::number(meeting.workstations)};
    for (int sheet : sheets)
        arguments << QString::number(sheet);
    process_.start(QStringLiteral(ZEM_WORKSTATION_PATH), arguments);
}

WorkstationProcess::~WorkstationProcess()
{
    stop(process_);
}

bool WorkstationProcess::waitUntilReady(QDeadlineTimer deadline)
{
    if (readLine(process_, deadline) == QLatin1String("ready"))
        return true;
    problems_ += QStringLiteral("did not sign in: ") + process_.errorString() + u'\n' +
                 QString::fromUtf8(process_.readAllStandardError());
    return false;
}

void WorkstationProcess::go()
{
    // Written now, not when this process is next waited for: all workstations start together.
    process_.write("go\n");
    process_.waitForBytesWritten(kStartMs);
    process_.closeWriteChannel();
}

bool WorkstationProcess::waitUntilFinished(QDeadlineTimer deadline)
{
    const bool ended =
        process_.waitForFinished(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)));
    readReports();
    if (!ended) {
        problems_ += QStringLiteral("did not end in time\n");
        stop(process_);
        return false;
    }
    problems_ += QString::fromUtf8(process_.readAllStandardError());
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

void WorkstationProcess::readReports()
{
    while (process_.canReadLine()) {
        // A Windows workstation ends its lines with CR LF.
        QByteArray bytes = process_.readLine();
        bytes.chop(bytes.endsWith("\r\n") ? 2 : 1);
        const QString line = QString::fromUtf8(bytes);
        if (const std::optional<SheetOutcome> outcome = parseReportLine(line))
            outcomes_ << *outcome;
        else
            problems_ += QStringLiteral("not a report: ") + line + u'\n';
    }
    const QByteArray unfinished = process_.readAllStandardOutput();
    if (!unfinished.isEmpty())
        problems_ += QStringLiteral("unfinished line: ") + QString::fromUtf8(unfinished) + u'\n';
}

SignInAttemptProcess::SignInAttemptProcess(const QString& folder,
                                           const QString& bootstrapConnectionString,
                                           const QString& login, const QString& passwordDigest)
{
    process_.start(QStringLiteral(ZEM_SIGN_IN_ATTEMPT_PATH),
                   {folder, bootstrapConnectionString, login, passwordDigest});
}

SignInAttemptProcess::~SignInAttemptProcess()
{
    stop(process_);
}

bool SignInAttemptProcess::waitUntilReady(QDeadlineTimer deadline)
{
    if (readLine(process_, deadline) == QLatin1String("ready"))
        return true;
    problems_ += QStringLiteral("did not connect: ") + process_.errorString() + u'\n' +
                 QString::fromUtf8(process_.readAllStandardError());
    return false;
}

void SignInAttemptProcess::go()
{
    process_.write("go\n");
    process_.waitForBytesWritten(kStartMs);
    process_.closeWriteChannel();
}

bool SignInAttemptProcess::waitUntilAnswered(QDeadlineTimer deadline)
{
    const QString answer = readLine(process_, deadline);
    const QString took = readLine(process_, deadline);
    const QString kind = answer.section(u'\t', 0, 0);
    if (kind == QLatin1String("message"))
        message_ = answer.section(u'\t', 1);
    else if (kind == QLatin1String("error"))
        message_ = QStringLiteral("error: ") + answer.section(u'\t', 1);
    else {
        problems_ += QStringLiteral("no answer: ") + answer + u'\n' +
                     QString::fromUtf8(process_.readAllStandardError());
        return false;
    }
    if (took.startsWith(QLatin1String("ms\t")))
        milliseconds_ = took.mid(3).toLongLong();
    return true;
}
