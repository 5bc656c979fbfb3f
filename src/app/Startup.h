#pragma once

#include <QString>

class Application;

// The program from the creation of its data module to the end of its message loop, every
// window with the program's icon; the settings file and the embedded database are found in
// `programFolder`.
int RunProgram(Application& app, const QString& programFolder);
