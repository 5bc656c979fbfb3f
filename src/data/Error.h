#pragma once

#include <QString>
#include <exception>

// Every failure in ZEM 19 is an exception that carries the text the user is shown.
// The application's default handler shows message(); nothing else is needed to report it.
class Error : public std::exception {
public:
    explicit Error(QString message)
        : message_(std::move(message))
        , utf8_(message_.toUtf8())
    {
    }
    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

// A failure of the database client or of the engine behind it. The message is what the clerk
// reads: the engine's own text, or where the engine's words alone would not tell the clerk
// what happened and what to do, a text of the program that keeps them in brackets. The
// engine's words stay apart for what reads them as the engine's (a stand-in server that
// answers in another engine's terms).
class DatabaseError : public Error {
public:
    // The refusals that a caller tells apart from the rest.
    enum class Cause {
        Other,
        DuplicateKey, // a primary key or unique index already holds the value
        NoRowToWrite, // a write that must change a row found none as the statement names it
    };

    explicit DatabaseError(QString message, Cause cause = Cause::Other, QString engineText = {})
        : Error(std::move(message))
        , cause_(cause)
        , engineText_(std::move(engineText))
    {
    }
    Cause cause() const noexcept { return cause_; }
    // The engine's own words; the message when the engine gave no others.
    const QString& engineText() const noexcept
    {
        return engineText_.isEmpty() ? message() : engineText_;
    }

private:
    Cause cause_;
    QString engineText_;
};

// A file that cannot be found, opened or read far enough.
class InputOutputError : public Error {
public:
    using Error::Error;
};
