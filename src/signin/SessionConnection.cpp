/*
 * Opens the shared connection from a settings record. Sign-in calls this twice: first with the
 * record just read, then with the user's own login put into that same record.
 */
#include "SessionConnection.h"

#include "data/Connection.h"
#include "data/Error.h"
#include "signin/ConnectionString.h"

#include <QFileInfo>

void OpenConnection(Connection& connection, const TFirstConnectInfo& info,
                    const QString& programFolder)
{
    connection.close();
    connection.setConnectionString(BuildConnectionString(info));
    connection.setFileFolder(QFileInfo(SettingsFilePath(programFolder)).absolutePath());
    connection.open();
}

TFirstConnectInfo ConnectBootstrap(Connection& connection, const QString& programFolder,
                                   QString& failure)
{
    failure.clear();
    const TFirstConnectInfo info = ReadSettingsFile(SettingsFilePath(programFolder));
    // Only the open is guarded, so the record is returned even after a refusal.
    try {
        OpenConnection(connection, info, programFolder);
    } catch (const DatabaseError& e) {
        failure = RemoveLogin(e.message(), info.UserId);
    }
    return info;
}
