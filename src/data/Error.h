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

// A failure of the database client or of the engine behind it; for an engine's refusal the
// message is the engine's own text.
class DatabaseError : public Error {
public:
    // The refusals that a caller tells apart from the rest.
    enum class Cause {
        Other,
        DuplicateKey, // a primary key or unique index already holds the value
    };

    explicit DatabaseError(QString message, Cause cause = Cause::Other)
        : Error(std::move(message))
        , cause_(cause)
    {
    }
    Cause cause() const noexcept { return cause_; }

private:
    Cause cause_;
};

// A file that cannot be found, opened or read far enough.
class InputOutputError : public Error {
public:
    using Error::Error;
};
