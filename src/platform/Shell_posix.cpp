#include "Shell.h"

#include "data/Error.h"

#include <QProcess>

void StartHiddenScript(const QString& scriptPath, const QString& workingFolder)
{
    QProcess script;
    script.setProgram(QStringLiteral("/bin/sh"));
    script.setArguments({scriptPath});
    script.setWorkingDirectory(workingFolder);
    script.setStandardInputFile(QProcess::nullDevice());
    script.setStandardOutputFile(QProcess::nullDevice());
    script.setStandardErrorFile(QProcess::nullDevice());
    if (!script.startDetached())
        throw Error(
            QStringLiteral("Cannot start \"%1\": %2").arg(scriptPath, script.errorString()));
}
