#include "Startup.h"

#include "data/DM.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Application.h"
#include "signin/Unit10.h"

#include <QDir>
#include <QIcon>

namespace {

// The sign-in window's emblem, painted at each size a window manager asks for.
QIcon programIcon()
{
    QIcon icon;
    const QDir icons(QStringLiteral(":/icons"));
    for (const QString& file : icons.entryList(QDir::Files))
        icon.addFile(icons.filePath(file));
    return icon;
}

} // namespace

int RunProgram(Application& app, const QString& programFolder)
{
    // Every window and message box shows it in its title bar and the task bar; where the
    // window manager goes by desktop entries instead, the package's entry names the same icon.
    Application::setWindowIcon(programIcon());
    Application::setDesktopFileName(QStringLiteral("zem19"));
    TDM_PR dataModule;
    MainWindowSteps steps;
    steps.signIn = [&](TForm1& form) {
        TForm8 signIn(programFolder);
        const int result = signIn.ShowModal();
        form.SessionLogin = signIn.SessionLogin();
        form.SessionUserId = signIn.SessionUserId();
        return result;
    };
    steps.startHistory = [&](TForm1& form) {
        StartHistory(
            dataModule, [&form] { return form.SessionLogin; }, form.ComputerName);
    };
    steps.stopHistory = [] { StopHistory(); };
    TForm1 mainWindow(steps);
    return app.run(mainWindow);
}
