#pragma once

#include "Command.h"

#include <QList>

// "settings write" and "settings show".
QList<Command> settingsCommands();
