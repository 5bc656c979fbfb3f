#include "CommandLine.h"

#include "Command.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

UsageError expected(const QStringList& names)
{
    return UsageError(QStringLiteral("ожидаются аргументы: %1").arg(names.join(u' ')));
}

} // namespace

void parseArguments(QCommandLineParser& parser, const QStringList& arguments)
{
    // QCommandLineParser skips the first argument as the program's name.
    if (parser.parse(QStringList{QStringLiteral("zem-admin")} + arguments))
        return;
    // Qt's own text is English: the option it names is said again in Russian.
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        // Qt names the option without its dashes: it is shown as the administrator typed it.
        const QString name = unknown.first();
        const bool longForm =
            std::any_of(arguments.begin(), arguments.end(), [&](const QString& a) {
                return a == QStringLiteral("--") + name ||
                       a.startsWith(QStringLiteral("--%1=").arg(name));
            });
        throw UsageError(QStringLiteral("неизвестный параметр %1%2")
                             .arg(longForm ? QStringLiteral("--") : QStringLiteral("-"), name));
    }
    static const QRegularExpression named(QStringLiteral("'([^']*)'"));
    const QRegularExpressionMatch match = named.match(parser.errorText());
    throw UsageError(match.hasMatch()
                         ? QStringLiteral("у параметра %1 нет значения").arg(match.captured(1))
                         : QStringLiteral("аргументы не разобраны: %1").arg(parser.errorText()));
}

QStringList exactPositionals(const QCommandLineParser& parser, const QStringList& names)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != names.size())
        throw expected(names);
    return positional;
}

QStringList leadingPositionals(const QCommandLineParser& parser, const QStringList& names)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() < names.size())
        throw expected(names);
    return positional;
}

QString requiredValue(const QCommandLineParser& parser, const QString& option)
{
    if (!parser.isSet(option))
        throw UsageError(QStringLiteral("нужен параметр --%1").arg(option));
    return optionalValue(parser, option);
}

QString optionalValue(const QCommandLineParser& parser, const QString& option)
{
    const QStringList values = parser.values(option);
    if (values.size() > 1)
        throw UsageError(QStringLiteral("параметр --%1 указан больше одного раза").arg(option));
    return values.value(0);
}

QString nonEmptyValue(const QCommandLineParser& parser, const QString& option)
{
    const QString value = requiredValue(parser, option);
    if (value.isEmpty())
        throw UsageError(QStringLiteral("параметр --%1 пуст").arg(option));
    return value;
}
