#include "ConnectionString.h"

namespace {

bool needsQuoting(const QString& value)
{
    if (value.isEmpty())
        return false;
    return value.contains(u';') || value.contains(u'"') || value.contains(u'\'') ||
           value.front().isSpace() || value.back().isSpace();
}

// The values come from a file anyone with access to the folder can edit. A bare value with
// ';' or a quote could end its pair and add or override keys, and a parser trims blanks at
// its ends, so such a value is enclosed in double quotes with inner ones doubled, which the
// parser reads back as exactly the value. Other values are inserted as they are.
QString connectionValue(const QString& value)
{
    if (!needsQuoting(value))
        return value;
    QString inner = value;
    inner.replace(u'"', QStringLiteral("\"\""));
    return u'"' + inner + u'"';
}

} // namespace

QString BuildConnectionString(const TFirstConnectInfo& info)
{
    return QStringLiteral("Provider=SQLOLEDB.1;Password=") + connectionValue(info.Password) +
           QStringLiteral(";Persist Security Info=True;User ID=") + connectionValue(info.UserId) +
           QStringLiteral(";Initial Catalog=") + connectionValue(info.InitialCatalog) +
           QStringLiteral(";Data Source=") + connectionValue(info.DataSource) +
           QStringLiteral(";Use Procedure for Prepare=1;Auto Translate=True;"
                          "Packet Size=4096;Use Encryption for Data=False;"
                          "Tag with column collation when possible=False");
}

QString RemoveLogin(const QString& message, const QString& login)
{
    if (login.isEmpty())
        return message;
    // Cutting one occurrence can join the text around it into another ("zem_zem_bootboot"),
    // so the cut is repeated until the login is gone.
    QString cleaned = message;
    while (cleaned.contains(login, Qt::CaseSensitive))
        cleaned.remove(login, Qt::CaseSensitive);
    return cleaned;
}
