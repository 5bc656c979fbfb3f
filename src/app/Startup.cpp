#include "Startup.h"

#include "data/DM.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Application.h"
#include "signin/Unit10.h"

int RunProgram(Application& app, const QString& programFolder)
{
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
