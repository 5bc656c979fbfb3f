#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

// Helpers shared by the commands for reading their arguments. Each throws UsageError when the
// arguments do not fit the command.

// Parses a command's arguments, the words that name the command already taken off.
void parseArguments(QCommandLineParser& parser, const QStringList& arguments);

// The positional arguments, exactly as many as `names` (the usage's words for them).
QStringList exactPositionals(const QCommandLineParser& parser, const QStringList& names);

// The positional arguments, at least as many as `names`; the last name may repeat.
QStringList leadingPositionals(const QCommandLineParser& parser, const QStringList& names);

// The value of an option that must be given once.
QString requiredValue(const QCommandLineParser& parser, const QString& option);

// The value of an option that may be given once, or an empty text.
QString optionalValue(const QCommandLineParser& parser, const QString& option);

// The value of an option that must be given once, and not empty.
QString nonEmptyValue(const QCommandLineParser& parser, const QString& option);
