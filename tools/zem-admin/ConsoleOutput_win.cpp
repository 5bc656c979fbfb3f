#include "ConsoleOutput.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// The C library's text mode would write CR LF; the console would read the UTF-8 in the
// workstation's OEM code page.
void writeConsoleAsOnLinux()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}
