/*
 * Opens a script through the shell with a hidden window and turns a result of 32 or less into an
 * Error with that number.
 */
#include "Shell.h"

#include "data/Error.h"

#include <QDir>
#include <string>

// shellapi.h needs the declarations of windows.h before it.
#include <windows.h>

#include <shellapi.h>

namespace {

// ShellExecute reports success with a value above 32.
constexpr INT_PTR kLastShellExecuteError = 32;

const QString kNotStarted = QStringLiteral(
    "Сценарий обновления «%1» не запускается (ошибка %2).\rОбратитесь к администратору.");

} // namespace

void StartHiddenScript(const QString& scriptPath, const QString& workingFolder)
{
    // Named strings, because the c_str() pointers must stay valid through the call.
    const std::wstring file = QDir::toNativeSeparators(scriptPath).toStdWString();
    const std::wstring folder = QDir::toNativeSeparators(workingFolder).toStdWString();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, folder.c_str(), SW_HIDE));
    // A missing file, for example, gives 2, and the text then names error 2.
    if (result <= kLastShellExecuteError)
        throw Error(
            kNotStarted.arg(QDir::toNativeSeparators(scriptPath)).arg(static_cast<qint64>(result)));
}
