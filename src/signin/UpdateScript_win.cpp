#include "UpdateScript.h"

// The batch file finds the program's end by itself: it retries until the executable is free.
UpdateScript ThisPlatformUpdateScript(qint64)
{
    return WindowsUpdateScript();
}
