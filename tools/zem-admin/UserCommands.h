#pragma once

#include "Command.h"

#include <QList>

// "user add", "user password" and "user grant": the clerks of an embedded database.
QList<Command> userCommands();
