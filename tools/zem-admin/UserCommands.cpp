#include "UserCommands.h"

#include "AdminDatabase.h"
#include "Clerks.h"
#include "CommandLine.h"

#include <QRegularExpression>
#include <QTextStream>

namespace {

// The sign-in window asks as much of a new password.
constexpr int kMinimumPasswordLength = 6;

const QString kMustChange = QStringLiteral("must-change");
const QString kAskedToChange = QStringLiteral("asked-to-change");
const QString kRefuse = QStringLiteral("refuse");

QString checkedLogin(const QString& login)
{
    if (login.isEmpty())
        throw UsageError(QStringLiteral("LOGIN is empty"));
    return login;
}

QString checkedPassword(const QString& password)
{
    if (password.size() < kMinimumPasswordLength)
        throw UsageError(QStringLiteral("PASSWORD must have at least %1 characters")
                             .arg(kMinimumPasswordLength));
    return password;
}

qint64 sheetNumber(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool fits = false;
    const qint64 number = text.toLongLong(&fits);
    if (!digits.match(text).hasMatch() || !fits)
        throw UsageError(QStringLiteral("SHEET must be a whole number: %1").arg(text));
    return number;
}

PasswordChange passwordChange(const QCommandLineParser& parser)
{
    const bool mustChange = parser.isSet(kMustChange);
    const bool askedToChange = parser.isSet(kAskedToChange);
    if (mustChange && askedToChange)
        throw UsageError(
            QStringLiteral("--%1 and --%2 exclude each other").arg(kMustChange, kAskedToChange));
    if (mustChange)
        return PasswordChange::Required;
    return askedToChange ? PasswordChange::AskedAtFirstAttempt : PasswordChange::None;
}

QString refusal(const QCommandLineParser& parser)
{
    const QString message = optionalValue(parser, kRefuse);
    if (parser.isSet(kRefuse) && message.isEmpty())
        throw UsageError(QStringLiteral("--%1 needs a message").arg(kRefuse));
    return message;
}

// DB LOGIN PASSWORD, the positional arguments of "user add" and "user password".
QStringList databaseLoginPassword(const QCommandLineParser& parser)
{
    return exactPositionals(
        parser, {QStringLiteral("DB"), QStringLiteral("LOGIN"), QStringLiteral("PASSWORD")});
}

int addUser(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(kMustChange));
    parser.addOption(QCommandLineOption(kAskedToChange));
    parser.addOption(QCommandLineOption(kRefuse, QString(), QStringLiteral("MESSAGE")));
    parseArguments(parser, arguments);
    const QStringList positional = databaseLoginPassword(parser);
    const NewClerk clerk{checkedLogin(positional[1]), checkedPassword(positional[2]),
                         passwordChange(parser), refusal(parser)};

    AdminDatabase db(positional[0], AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    const qint64 id = addClerk(db, clerk);
    transaction.commit();
    QTextStream(stdout) << id << '\n';
    return 0;
}

int setPassword(const QStringList& arguments)
{
    QCommandLineParser parser;
    parseArguments(parser, arguments);
    const QStringList positional = databaseLoginPassword(parser);
    const QString login = checkedLogin(positional[1]);
    const QString password = checkedPassword(positional[2]);

    AdminDatabase db(positional[0], AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    setClerkPassword(db, login, password);
    transaction.commit();
    return 0;
}

int grant(const QStringList& arguments)
{
    QCommandLineParser parser;
    parseArguments(parser, arguments);
    const QStringList positional = leadingPositionals(
        parser, {QStringLiteral("DB"), QStringLiteral("LOGIN"), QStringLiteral("SHEET...")});
    const QString login = checkedLogin(positional[1]);
    QList<qint64> sheets;
    for (const QString& text : positional.mid(2))
        sheets << sheetNumber(text);

    AdminDatabase db(positional[0], AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    grantSheets(db, login, sheets);
    transaction.commit();
    return 0;
}

} // namespace

QList<Command> userCommands()
{
    return {
        {{QStringLiteral("user"), QStringLiteral("add")},
         QStringLiteral("DB LOGIN PASSWORD [--must-change | --asked-to-change] [--refuse MESSAGE]"),
         addUser},
        {{QStringLiteral("user"), QStringLiteral("password")},
         QStringLiteral("DB LOGIN PASSWORD"),
         setPassword},
        {{QStringLiteral("user"), QStringLiteral("grant")},
         QStringLiteral("DB LOGIN SHEET..."),
         grant},
    };
}
