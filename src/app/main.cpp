/*
 * Starts the program, giving it the executable's folder.
 */
#include "Startup.h"

#include "platform/Application.h"

int main(int argc, char* argv[])
{
    Application app(argc, argv);
    // `applicationDirPath()` needs the application object constructed first.
    return RunProgram(app, QCoreApplication::applicationDirPath());
}
