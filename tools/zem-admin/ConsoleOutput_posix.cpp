#include "ConsoleOutput.h"

// Standard output is already bytes as written.
void writeConsoleAsOnLinux() {}
