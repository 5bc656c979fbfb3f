#pragma once

#include "Command.h"

#include <QList>

// "demo-db": makes the demo database.
QList<Command> demoCommands();
