/*
 * Gives the host name, cut to maxLength.
 */
#include "Workstation.h"

#include <climits>
#include <unistd.h>

QString ComputerName(int maxLength)
{
    char name[HOST_NAME_MAX + 1] = {};
    // The spared last byte stays zero, ending the name.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return QString::fromLocal8Bit(name).left(maxLength);
}
