/*
 * Runs the tool as a child process, waits for its end and returns its exit code with both output
 * streams decoded as UTF-8.
 */
#include "ZemAdminProcess.h"

#include "Waits.h"

#include <QProcess>

namespace {

const int kTimeoutMs = scaledWaitMs(30000);

} // namespace

ZemAdminRun zemAdmin(const QStringList& arguments, const QString& workingFolder)
{
    QProcess process;
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(QStringLiteral(ZEM_ADMIN_PATH), arguments);
    // A tool that cannot be started lands here too, as waitForFinished() then returns false.
    if (!process.waitForFinished(kTimeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return {-1, QString(), process.errorString()};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}
