#include "CommandLine.h"

#include "Command.h"

namespace {

UsageError expected(const QStringList& names)
{
    return UsageError(QStringLiteral("expected %1").arg(names.join(u' ')));
}

} // namespace

void parseArguments(QCommandLineParser& parser, const QStringList& arguments)
{
    // QCommandLineParser skips the first argument as the program's name.
    if (!parser.parse(QStringList{QStringLiteral("zem-admin")} + arguments))
        throw UsageError(parser.errorText());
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
        throw UsageError(QStringLiteral("--%1 is required").arg(option));
    return optionalValue(parser, option);
}

QString optionalValue(const QCommandLineParser& parser, const QString& option)
{
    const QStringList values = parser.values(option);
    if (values.size() > 1)
        throw UsageError(QStringLiteral("--%1 is given more than once").arg(option));
    return values.value(0);
}

QString nonEmptyValue(const QCommandLineParser& parser, const QString& option)
{
    const QString value = requiredValue(parser, option);
    if (value.isEmpty())
        throw UsageError(QStringLiteral("--%1 is empty").arg(option));
    return value;
}
