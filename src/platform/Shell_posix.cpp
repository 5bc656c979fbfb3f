/*
 * Runs a script through /bin/sh as a detached process with its three standard streams on the null
 * device.
 */
#include "Shell.h"

#include "data/Error.h"

#include <QProcess>

namespace {

const QString kNotStarted =
    QStringLiteral("Сценарий обновления «%1» не запускается: %2.\rОбратитесь к администратору.");

} // namespace

void StartHiddenScript(const QString& scriptPath, const QString& workingFolder)
{
    QProcess script;
    script.setProgram(QStringLiteral("/bin/sh"));
    script.setArguments({scriptPath});
    script.setWorkingDirectory(workingFolder);
    script.setStandardInputFile(QProcess::nullDevice());
    script.setStandardOutputFile(QProcess::nullDevice());
    script.setStandardErrorFile(QProcess::nullDevice());
    // Only a failed start is reported: a script that fails later goes unnoticed here.
    if (!script.startDetached())
        throw Error(kNotStarted.arg(scriptPath, script.errorString()));
}
