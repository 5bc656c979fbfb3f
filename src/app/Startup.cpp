#include "Startup.h"

#include "data/DM.h"
#include "desk/Unit1.h"
#include "platform/Application.h"
#include "signin/Unit10.h"

int RunProgram(Application& app, const QString& programFolder)
{
    TDM_PR dataModule;
    TForm1 mainWindow([&](TForm1& form) {
        TForm8 signIn(programFolder);
        const int result = signIn.ShowModal();
        form.SessionLogin = signIn.SessionLogin();
        form.SessionUserId = signIn.SessionUserId();
        return result;
    });
    return app.run(mainWindow);
}
