/*
 * Selects the shell script on POSIX, passing the release on unchanged.
 */
#include "UpdateScript.h"

UpdateScript ThisPlatformUpdateScript(const ReleaseToInstall& release)
{
    return PosixUpdateScript(release);
}
