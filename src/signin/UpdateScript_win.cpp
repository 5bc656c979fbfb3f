#include "UpdateScript.h"

// The batch file finds the program's end by itself: it retries until the executable is free.
// What it copies is the file the program verified in the download folder that it made anew,
// private to the user.
UpdateScript ThisPlatformUpdateScript(const ReleaseToInstall&)
{
    return WindowsUpdateScript();
}
