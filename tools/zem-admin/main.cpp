// zem-admin: the administrator's tool. Each subcommand lives in a table of Commands;
// main only finds the one named on the command line and reports its errors. What the tool
// says to the administrator is Russian; the database's and the engines' own names stay as
// they are.

#include "Command.h"
#include "DemoCommand.h"
#include "HistoryCommands.h"
#include "SettingsCommands.h"
#include "UserCommands.h"

#include <QCoreApplication>
#include <QTextStream>
#include <optional>
#ifdef Q_OS_WIN
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;

QList<Command> allCommands()
{
    return settingsCommands() + userCommands() + demoCommands() + historyCommands();
}

QString usageLine(const Command& command)
{
    return QStringLiteral("Использование: zem-admin %1 %2")
        .arg(command.words.join(u' '), command.usage);
}

void printUsage(QTextStream& stream, const QList<Command>& commands)
{
    for (const Command& each : commands)
        stream << usageLine(each) << '\n';
}

bool asksForHelp(const QStringList& arguments)
{
    return arguments.size() == 1 &&
           (arguments[0] == u"--help" || arguments[0] == u"-h" || arguments[0] == u"help");
}

std::optional<Command> findCommand(const QList<Command>& commands, const QStringList& arguments)
{
    for (const Command& command : commands) {
        if (arguments.mid(0, command.words.size()) == command.words)
            return command;
    }
    return std::nullopt;
}

int run(const QStringList& arguments)
{
    QTextStream err(stderr);
    const QList<Command> commands = allCommands();
    if (asksForHelp(arguments)) {
        QTextStream out(stdout);
        printUsage(out, commands);
        return 0;
    }
    const std::optional<Command> command = findCommand(commands, arguments);
    if (!command) {
        if (arguments.isEmpty())
            err << "zem-admin: не указана команда.\n";
        else
            err << "zem-admin: нет команды «" << arguments.join(u' ') << "».\n";
        printUsage(err, commands);
        return kUsageExitCode;
    }
    try {
        return command->run(arguments.mid(command->words.size()));
    } catch (const UsageError& error) {
        err << "zem-admin: " << error.message() << '\n' << usageLine(*command) << '\n';
        return kUsageExitCode;
    } catch (const Error& error) {
        err << "zem-admin: " << error.message() << '\n';
        return kFailureExitCode;
    }
}

} // namespace

int main(int argc, char* argv[])
{
#ifdef Q_OS_WIN
    // The same bytes as on Linux: lines end in LF, not in the CR LF of the C library's text
    // mode, for the scripts that read the tool's output; the console shows the UTF-8 that
    // QTextStream writes.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
#endif
    QCoreApplication application(argc, argv);
    return run(application.arguments().mid(1));
}
