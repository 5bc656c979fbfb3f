#pragma once

#include "signin/SettingsFile.h"

#include <QString>

class Connection;

// Close, set the connection string from the record, open. An embedded database file is
// looked for beside the settings file.
void OpenConnection(Connection& connection, const TFirstConnectInfo& info,
                    const QString& programFolder);

// The first step of every sign-in attempt: reads the settings file anew (its errors leave
// the attempt) and opens the connection under the bootstrap login. A refused open is not an
// error here: its text, with the bootstrap login cut out, comes back in `failure`.
TFirstConnectInfo ConnectBootstrap(Connection& connection, const QString& programFolder,
                                   QString& failure);
