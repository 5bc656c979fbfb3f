/*
 * Gives the computer name, cut to maxLength.
 */
#include "Workstation.h"

#include "AnsiCodePage.h"

#include <windows.h>

QString ComputerName(int maxLength)
{
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return {};
    // On success, size excludes the terminating null.
    return fromAnsi(QByteArray(name, static_cast<int>(size))).left(maxLength);
}
