#pragma once

#include "data/Error.h"

#include <QStringList>

// Wrong arguments for a command; the tool answers with the command's usage line.
class UsageError : public Error {
public:
    using Error::Error;
};

// One subcommand: the words that name it, its usage after those words, and what runs it
// with the arguments that follow the words. run returns the exit code or throws.
struct Command {
    QStringList words;
    QString usage;
    int (*run)(const QStringList& arguments);
};
