#pragma once

#include <QString>

// Starts a script in a hidden process of its own, which outlives this program, with
// `workingFolder` as its current directory. Throws Error when it cannot be started.
void StartHiddenScript(const QString& scriptPath, const QString& workingFolder);
