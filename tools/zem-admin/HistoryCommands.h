#pragma once

#include "Command.h"

#include <QList>

// "history": a grade record's whole story, the desk's audit sentences beside the row versions
// that the engine kept, and the changes that no audit row describes; "signins": the sign-in
// attempts that GET_USER answered.
QList<Command> historyCommands();
