#include "OdbcDriver.h"

#include "data/Engine.h"
#include "data/Error.h"

#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <mutex>
#include <optional>

namespace {

// The variable that names the certificates to trust instead of the system's: a PEM file.
constexpr char kCertificatesVariable[] = "ZEM_SQLSERVER_CA_FILE";

const QString kUnknownServerFormText = QStringLiteral(
    "Имя сервера «%1» в файле настроек записано не так, как его может принять драйвер FreeTDS: "
    "ожидается имя или адрес сервера, за которым может стоять «,порт» или «\\экземпляр». "
    "Исправьте имя сервера в файле настроек или обратитесь к администратору.");
const QString kUnwritableConfigurationText = QStringLiteral(
    "Не удаётся записать настройки драйвера FreeTDS во временную папку «%1» (%2), и "
    "подключение к SQL Server не выполнено. Освободите место на диске или обратитесь к "
    "администратору.");

// The server of a connection as FreeTDS's configuration names it.
struct ServerAddress {
    QString host;
    QString port;     // empty: the driver's default
    QString instance; // empty: none
};

// "host", "host,port" or "host\instance", with SQL Server's "tcp:" before it if the settings
// file has one; nothing else can reach a configuration line, whose values run to the line's
// end and would otherwise carry options of their own.
std::optional<ServerAddress> addressOf(const QString& dataSource)
{
    static const QRegularExpression form(QStringLiteral(
        R"(^(?:tcp:)?([A-Za-z0-9._:-]+)(?:,([0-9]{1,5})|\\([A-Za-z0-9_$#-]+))?$)"));
    const QRegularExpressionMatch match = form.match(dataSource.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return ServerAddress{match.captured(1), match.captured(2), match.captured(3)};
}

// FreeTDS reads no configuration for a connection string that names its server with
// "Server=": neither which certificates to trust nor whether to check the certificate's name,
// so such a connection is encrypted but takes any server for the one it asked for. The program
// therefore names each server by a section of a configuration file of its own, to which
// FREETDSCONF points the driver: the server's address, the certificate checked against the
// system's trusted authorities (or the PEM file that ZEM_SQLSERVER_CA_FILE names) and for the
// server's name. Sections are only added, and the file is replaced whole, so that a
// connection being made on another thread always reads a file that has its section.
class FreeTdsConfiguration {
public:
    QString serverAttribute(const QString& dataSource)
    {
        const std::optional<ServerAddress> address = addressOf(dataSource);
        if (!address)
            throw DatabaseError(kUnknownServerFormText.arg(dataSource));
        const QString text = sectionBody(*address);
        const std::lock_guard lock(mutex_);
        qsizetype index = bodies_.indexOf(text);
        if (index < 0) {
            bodies_ << text;
            index = bodies_.size() - 1;
            write();
        }
        return QStringLiteral("Servername=%1").arg(sectionName(index));
    }

private:
    static QString sectionName(qsizetype index)
    {
        return QStringLiteral("zem19-server-%1").arg(index + 1);
    }

    static QString sectionBody(const ServerAddress& address)
    {
        QString body = QStringLiteral("\thost = %1\n").arg(address.host);
        if (!address.port.isEmpty())
            body += QStringLiteral("\tport = %1\n").arg(address.port);
        if (!address.instance.isEmpty())
            body += QStringLiteral("\tinstance = %1\n").arg(address.instance);
        if (kCheckServerCertificate) {
            QString trusted = qEnvironmentVariable(kCertificatesVariable);
            // A line break would end the value and start an option of the file's own.
            if (trusted.isEmpty() || trusted.contains(u'\n') || trusted.contains(u'\r'))
                trusted = QStringLiteral("system");
            body += QStringLiteral("\tca file = %1\n\tcheck certificate hostname = yes\n")
                        .arg(trusted);
        }
        return body;
    }

    void write()
    {
        if (!folder_.isValid())
            throw DatabaseError(
                kUnwritableConfigurationText.arg(QTemporaryDir().path(), folder_.errorString()));
        const QString path = folder_.filePath(QStringLiteral("freetds.conf"));
        QString text;
        for (qsizetype i = 0; i < bodies_.size(); ++i)
            text += QStringLiteral("[%1]\n%2\n").arg(sectionName(i), bodies_[i]);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
            throw DatabaseError(kUnwritableConfigurationText.arg(path, file.errorString()));
        if (!pointed_) {
            qputenv("FREETDSCONF", QFile::encodeName(path));
            pointed_ = true;
        }
    }

    std::mutex mutex_;
    QTemporaryDir folder_;
    QList<QString> bodies_;
    bool pointed_ = false;
};

QString freeTdsServerAttribute(const QString& dataSource)
{
    static FreeTdsConfiguration configuration;
    return configuration.serverAttribute(dataSource);
}

} // namespace

// FreeTDS loses every character outside ASCII unless told the client's character set, and
// TDS 7.4 is the protocol of every SQL Server still supported. Without a timeout a statement
// waits for a silent server as long as the network stays up. FreeTDS 1.3 splits a braced
// value at its first "}", doubled or not, so a value with one cannot reach it intact.
OdbcDriver systemOdbcDriver()
{
    return {QStringLiteral("FreeTDS"),
            QStringLiteral("ClientCharset=UTF-8;TDS_Version=7.4;Timeout=%1")
                .arg(kStatementTimeoutSeconds),
            QStringLiteral("Encryption=require"),
            QStringLiteral("}"),
            false,
            freeTdsServerAttribute};
}
