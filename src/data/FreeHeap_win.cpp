#include "FreeHeap.h"

#include <windows.h>

void returnFreeHeapPages()
{
    // Coalesces the process heap's free blocks and decommits the large ones.
    HeapCompact(GetProcessHeap(), 0);
}
