#pragma once

#include "Command.h"

#include <QList>

// "user add", "user password", "user grant", "user block", "user unblock" and "user unlock":
// the clerks of an embedded database; "postgresql unlock": a lock-out lifted on PostgreSQL.
QList<Command> userCommands();
