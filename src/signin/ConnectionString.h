#pragma once

#include "signin/SettingsFile.h"

#include <QString>

// The OLE DB connection string for the bootstrap login.
QString BuildConnectionString(const TFirstConnectInfo& info);

// The message with every case-sensitive occurrence of login cut out, so that an open
// failure's text can be shown without the login; an empty login removes nothing.
QString RemoveLogin(const QString& message, const QString& login);
