#include "FreeHeap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

void returnFreeHeapPages()
{
#ifdef __GLIBC__
    // Also the free pages between chunks in use, not only the heap's top.
    malloc_trim(0);
#endif
}
