/*
 * Implements two commands on the connection settings file: one checks four values from the command
 * line and writes them, the other reads the file and prints them. Writing goes through all its
 * checks before it touches the disk, and then replaces the file in one step. Both report failure
 * by throwing, so a return of 0 means success. File trouble is thrown as InputOutputError, a value
 * that cannot be stored as Error.
 */
#include "SettingsCommands.h"

#include "CommandLine.h"
#include "PrintedText.h"
#include "data/ConnectionParameters.h"
#include "data/Engine.h"
#include "platform/AnsiCodePage.h"
#include "signin/ConnectionString.h"
#include "signin/SettingsFile.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace {

// The parser must have parsed its arguments already.
QString onlyFile(const QCommandLineParser& parser)
{
    return exactPositionals(parser, {QStringLiteral("FILE")}).front();
}

// QSaveFile writes to a temporary file and puts it in place only at commit(), so a failure at any
// step leaves an existing settings file as it was. The folder is created first if needed.
void writeAtomically(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw InputOutputError(
            QStringLiteral("Не удалось создать папку для %1: проверьте права на неё.").arg(path));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw InputOutputError(
            QStringLiteral("Не удалось записать %1 (%2).").arg(path, file.errorString()));
}

// The file keeps each value in Windows-1251, at most this many bytes of it.
constexpr int kSlotBytes = 20;

// A value the settings file cannot keep, said before the file is encoded: `name` and `inName`
// are the value's Russian name as subject and after "в".
void checkFileValue(const QString& value, const QString& name, const QString& inName)
{
    // Encodes and decodes again: a character outside the code page does not come back the same,
    // which is how it is found. The length is then taken from the encoded bytes, so 20 Cyrillic
    // letters, a byte each, pass and 21 do not.
    const QByteArray ansi = toAnsi(value);
    if (fromAnsi(ansi) != value)
        throw Error(QStringLiteral("В %1 есть символы вне кодовой страницы Windows-1251: файл "
                                   "настроек их не хранит. Замените их.")
                        .arg(inName));
    if (ansi.size() > kSlotBytes)
        throw Error(QStringLiteral("%1 длиннее %2 байт: файл настроек хранит не больше. "
                                   "Сократите его.")
                        .arg(name)
                        .arg(kSlotBytes));
}

// Takes its four values as options, and refuses bad ones in two stages: first what the engine
// cannot carry, then what the file cannot hold.
int writeSettings(const QStringList& arguments)
{
    const QString login = QStringLiteral("login");
    const QString password = QStringLiteral("password");
    const QString server = QStringLiteral("server");
    const QString database = QStringLiteral("database");
    QCommandLineParser parser;
    for (const QString& name : {login, password, server, database})
        parser.addOption(QCommandLineOption(name, QString(), name.toUpper()));
    parseArguments(parser, arguments);
    const QString path = onlyFile(parser);

    TFirstConnectInfo info;
    info.UserId = requiredValue(parser, login);
    info.Password = requiredValue(parser, password);
    info.DataSource = requiredValue(parser, server);
    info.InitialCatalog = requiredValue(parser, database);
    // A value that the database driver cannot carry would fail every sign-in, or worse,
    // reach the server changed.
    const QString refusal =
        Engine::refusalOfValues(ConnectionParameters::parse(BuildConnectionString(info)));
    if (!refusal.isEmpty())
        throw Error(refusal);
    checkFileValue(info.UserId, QStringLiteral("Логин"), QStringLiteral("логине"));
    checkFileValue(info.Password, QStringLiteral("Пароль"), QStringLiteral("пароле"));
    checkFileValue(info.DataSource, QStringLiteral("Имя сервера"), QStringLiteral("имени сервера"));
    checkFileValue(info.InitialCatalog, QStringLiteral("Имя базы данных"),
                   QStringLiteral("имени базы данных"));
    // Encoding first: a value that does not fit leaves no file behind.
    writeAtomically(path, EncodeSettingsFile(info));
    return 0;
}

int showSettings(const QStringList& arguments)
{
    QCommandLineParser parser;
    parseArguments(parser, arguments);
    const QString path = onlyFile(parser);
    const QFileInfo file(path);
    // Checked before isFile(), which is false for a folder as well and would report it as not
    // found.
    if (file.isDir())
        throw InputOutputError(QStringLiteral("%1 — папка, а не файл настроек.").arg(path));
    if (!file.isFile())
        throw InputOutputError(QStringLiteral("Файл настроек не найден: %1. Создайте его: "
                                              "zem-admin settings write %1 ...")
                                   .arg(path));
    TFirstConnectInfo info;
    try {
        // A failure to read or decode the file is thrown again as InputOutputError, with the path
        // added to the message.
        info = ReadSettingsFile(path);
    } catch (const Error& error) {
        throw InputOutputError(QStringLiteral("Не удалось прочитать файл настроек %1 (%2).")
                                   .arg(path, error.message()));
    }
    // Whoever can write the file could otherwise add lines of their own.
    QTextStream out(stdout);
    out << "User ID: " << printedText(info.UserId) << '\n'
        << "Password: " << printedText(info.Password) << '\n'
        << "Initial Catalog: " << printedText(info.InitialCatalog) << '\n'
        << "Data Source: " << printedText(info.DataSource) << '\n';
    return 0;
}

} // namespace

// Ties each pair of command words to its handler. The argument text stands apart from the options
// that writeSettings() declares, so a change to one has to be made in the other.
QList<Command> settingsCommands()
{
    return {
        {{QStringLiteral("settings"), QStringLiteral("write")},
         QStringLiteral("FILE --login L --password P --server S --database D"),
         writeSettings},
        {{QStringLiteral("settings"), QStringLiteral("show")},
         QStringLiteral("FILE"),
         showSettings},
    };
}
