// zem-admin: the administrator's tool. Each subcommand lives in a table of Commands;
// main only finds the one named on the command line and reports its errors. What the tool
// says to the administrator is Russian; the database's and the engines' own names stay as
// they are.

#include "Command.h"
#include "ConsoleOutput.h"
#include "DemoCommand.h"
#include "HistoryCommands.h"
#include "ReportCommand.h"
#include "SettingsCommands.h"
#include "UserCommands.h"

#include <QApplication>
#include <QTextStream>
#include <optional>

namespace {

constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;

QList<Command> allCommands()
{
    return settingsCommands() + userCommands() + demoCommands() + historyCommands() +
           reportCommands();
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
    writeConsoleAsOnLinux();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (drawsReport(arguments)) {
        // A report's charts are drawn by the widgets' graphics, which need a QApplication.
        prepareReportDrawing();
        QApplication application(argc, argv);
        return run(application.arguments().mid(1));
    }
    QCoreApplication application(argc, argv);
    return run(application.arguments().mid(1));
}
