#pragma once

// The tool's output is the same bytes on every platform: lines end in LF, for the scripts
// that read it, and a console shows the UTF-8 that the tool writes.
void writeConsoleAsOnLinux();
