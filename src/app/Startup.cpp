#include "Startup.h"

#include "data/DM.h"
#include "desk/Unit1.h"
#include "platform/Application.h"
#include "signin/Unit10.h"

int RunProgram(Application& app, const QString& programFolder)
{
    TDM_PR dataModule;
    TForm1 mainWindow([&](TForm1&) {
        TForm8 signIn(programFolder);
        return signIn.ShowModal();
    });
    return app.run(mainWindow);
}
