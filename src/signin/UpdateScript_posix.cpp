#include "UpdateScript.h"

UpdateScript ThisPlatformUpdateScript(qint64 runningPid)
{
    return PosixUpdateScript(runningPid);
}
