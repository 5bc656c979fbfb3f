/*
 * Turns command-line arguments into changes to the clerks' accounts and returns the table by which
 * main finds each command. A command on an embedded database parses its arguments, checks them,
 * opens the existing file, works inside one Transaction, commits, and only then prints its result,
 * if it has one. The checks throw UsageError, for which main prints the command's usage and exits
 * with 2; an Error exits with 1. The checking helpers return the value they were given or parsed,
 * so calls to them can stand inside initialisers. The PostgreSQL unlock takes the same path to its
 * checks but works over a Connection, without a Transaction of its own.
 */
#include "UserCommands.h"

#include "AdminDatabase.h"
#include "Clerks.h"
#include "CommandLine.h"
#include "PostgresOptions.h"
#include "PrintedText.h"
#include "data/Connection.h"

#include <QRegularExpression>
#include <QTextStream>

namespace {

// The sign-in window asks as much of a new password.
constexpr int kMinimumPasswordLength = 6;
// ZEM_USERS.refusal holds as much on every engine.
constexpr int kMaximumRefusalLength = 200;

// Each name serves both to register its option in addUser and to look it up afterwards, so the two
// cannot drift apart.
const QString kMustChange = QStringLiteral("must-change");
const QString kAskedToChange = QStringLiteral("asked-to-change");
const QString kRefuse = QStringLiteral("refuse");

QString checkedLogin(const QString& login)
{
    // Only an empty login is refused. Blanks are neither trimmed nor rejected, so ' ' passes and
    // reaches the database as typed.
    if (login.isEmpty())
        throw UsageError(QStringLiteral("LOGIN пуст"));
    return login;
}

QString checkedPassword(const QString& password)
{
    // size() counts UTF-16 units: "abcde" is refused with 5 and "bench1" passes with 6, while a
    // character outside the basic plane counts as two.
    if (password.size() < kMinimumPasswordLength)
        throw UsageError(
            QStringLiteral("в PASSWORD нужно не меньше %1 символов").arg(kMinimumPasswordLength));
    return password;
}

qint64 sheetNumber(const QString& text)
{
    // toLongLong alone would also take a sign, so "+5" and "-5" convert but fail this pattern. The
    // pattern alone sets no upper bound: 9223372036854775808 is all digits yet leaves fits false.
    // Both tests are needed; "007" passes as 7.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool fits = false;
    const qint64 number = text.toLongLong(&fits);
    if (!digits.match(text).hasMatch() || !fits)
        throw UsageError(QStringLiteral("SHEET должен быть целым числом: %1").arg(text));
    return number;
}

PasswordChange passwordChange(const QCommandLineParser& parser)
{
    // The two options are exclusive, so giving both is an error rather than a silent choice of
    // one; giving neither means None.
    const bool mustChange = parser.isSet(kMustChange);
    const bool askedToChange = parser.isSet(kAskedToChange);
    if (mustChange && askedToChange)
        throw UsageError(
            QStringLiteral("--%1 и --%2 исключают друг друга").arg(kMustChange, kAskedToChange));
    if (mustChange)
        return PasswordChange::Required;
    return askedToChange ? PasswordChange::AskedAtFirstAttempt : PasswordChange::None;
}

QString checkedRefusal(const QString& message)
{
    // A message of exactly 200 units passes and one of 201 is refused. An empty one passes too, so
    // refusal() and block() each test for that themselves.
    if (message.size() > kMaximumRefusalLength)
        throw UsageError(
            QStringLiteral("в MESSAGE можно не больше %1 символов").arg(kMaximumRefusalLength));
    return message;
}

QString refusal(const QCommandLineParser& parser)
{
    // isSet tells an absent option from one given with an empty value: without --refuse the clerk
    // is added with no refusal, while --refuse "" is an error.
    const QString message = optionalValue(parser, kRefuse);
    if (parser.isSet(kRefuse) && message.isEmpty())
        throw UsageError(QStringLiteral("для --%1 нужно сообщение").arg(kRefuse));
    return checkedRefusal(message);
}

// A login as the tool names it in what it prints: quoted, so that blanks at its ends show.
QString quoted(const QString& login)
{
    return u'\'' + printedText(login) + u'\'';
}

// DB LOGIN PASSWORD, the positional arguments of "user add" and "user password".
QStringList databaseLoginPassword(const QCommandLineParser& parser)
{
    return exactPositionals(
        parser, {QStringLiteral("DB"), QStringLiteral("LOGIN"), QStringLiteral("PASSWORD")});
}

// Prints the new clerk's id alone on its line, and only after the commit, so a printed id belongs
// to a stored row.
int addUser(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(kMustChange));
    parser.addOption(QCommandLineOption(kAskedToChange));
    parser.addOption(QCommandLineOption(kRefuse, QString(), QStringLiteral("MESSAGE")));
    parseArguments(parser, arguments);
    const QStringList positional = databaseLoginPassword(parser);
    // Braces evaluate their items from left to right, so with several bad arguments the login is
    // reported first, then the password, then the options. All of this happens before the database
    // is opened.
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
    // The returned name is that of the clerk's account in the database engine, which the message
    // reports apart from the login typed by the administrator.
    const QString databaseLogin = setClerkPassword(db, login, password);
    transaction.commit();
    QTextStream(stdout) << "Пароль сотрудника " << quoted(login)
                        << " задан, а его учётная запись базы данных " << quoted(databaseLogin)
                        << " получила новый случайный пароль: выданный прежде больше не "
                           "подключается.\n";
    return 0;
}

int block(const QStringList& arguments)
{
    QCommandLineParser parser;
    parseArguments(parser, arguments);
    const QStringList positional = exactPositionals(
        parser, {QStringLiteral("DB"), QStringLiteral("LOGIN"), QStringLiteral("MESSAGE")});
    const QString login = checkedLogin(positional[1]);
    // unblock() passes an empty message to the same setClerkRefusal, so an empty MESSAGE must not
    // get through here.
    if (positional[2].isEmpty())
        throw UsageError(QStringLiteral("MESSAGE пуст"));
    const QString message = checkedRefusal(positional[2]);

    AdminDatabase db(positional[0], AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    const QString databaseLogin = setClerkRefusal(db, login, message);
    transaction.commit();
    QTextStream(stdout) << "Сотрудник " << quoted(login)
                        << " заблокирован: GET_USER отказывает во входе с этим сообщением, а "
                           "движок не пускает его учётную запись базы данных "
                        << quoted(databaseLogin) << ".\n";
    return 0;
}

// DB LOGIN, the positional arguments of "user unblock" and "user unlock".
struct DatabaseAndLogin {
    // The members are filled and unpacked by position, and both are QString: swapping them here
    // alone would still compile and would open the login as a file.
    QString path;
    QString login;
};

DatabaseAndLogin databaseAndLogin(const QStringList& arguments)
{
    QCommandLineParser parser;
    parseArguments(parser, arguments);
    const QStringList positional =
        exactPositionals(parser, {QStringLiteral("DB"), QStringLiteral("LOGIN")});
    return {positional[0], checkedLogin(positional[1])};
}

int unblock(const QStringList& arguments)
{
    const auto [path, login] = databaseAndLogin(arguments);
    AdminDatabase db(path, AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    // The empty message lifts the refusal; block() sets one through the same call.
    const QString databaseLogin = setClerkRefusal(db, login, QString());
    transaction.commit();
    QTextStream(stdout) << "Сотрудник " << quoted(login)
                        << " разблокирован: GET_USER снова отвечает на вход, а движок снова "
                           "пускает его учётную запись базы данных "
                        << quoted(databaseLogin) << ".\n";
    return 0;
}

// Begins with a blank because it follows the quoted login. Both unlock commands print it, and it
// states the limit in words, so a changed limit has to be changed here as well.
const char* const kUnlocked = " снова может войти: прежние неверные пароли больше не "
                              "засчитываются в предел пяти за 15 минут.\n";

int unlock(const QStringList& arguments)
{
    const auto [path, login] = databaseAndLogin(arguments);
    AdminDatabase db(path, AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    unlockSignIns(db, login);
    transaction.commit();
    QTextStream(stdout) << "Логин " << quoted(login) << kUnlocked;
    return 0;
}

// The same on a PostgreSQL database, through the owner's function zem_unlock_login, which
// writes the row with the server's clock.
int unlockOnPostgres(const QStringList& arguments)
{
    QCommandLineParser parser;
    addPostgresOptions(parser);
    parseArguments(parser, arguments);
    const QString login = checkedLogin(exactPositionals(parser, {QStringLiteral("LOGIN")})[0]);
    const PostgresTarget target = postgresTarget(parser);

    Connection c;
    c.setConnectionString(target.connectionString());
    c.open();
    // to_regprocedure yields NULL for an unknown function instead of raising an error, so a
    // database without it gets the message below, which names the upgrade script.
    Result function =
        c.run(QStringLiteral("SELECT to_regprocedure('zem_unlock_login(text)') IS NOT NULL"));
    if (!function.next() || function.value(0).toLongLong() == 0)
        throw Error(QStringLiteral("В базе данных нет функции zem_unlock_login: базу создали "
                                   "сценарии прежнего выпуска. Обновите её сценарием "
                                   "db/postgresql/06-upgrade.sql."));
    // Looks the clerk up first, so that a mistyped login ends in an error and not in a report of
    // success. Both queries up to here only read, so a failure in either leaves the database as it
    // was.
    Result clerk =
        c.run(QStringLiteral("SELECT 1 FROM zem_users WHERE login = ?"), {Parameter::text(login)});
    if (!clerk.next())
        throw Error(QStringLiteral("Сотрудника с логином '%1' нет.").arg(login));
    // The cast gives the parameter the type text, matching the signature that was looked up above.
    c.run(QStringLiteral("SELECT zem_unlock_login(CAST(? AS text))"), {Parameter::text(login)});
    QTextStream(stdout) << "Логин " << quoted(login) << kUnlocked;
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
    // Every number is parsed before the database is opened, so one malformed SHEET stops the
    // command with nothing touched. Order and repeats are kept: "7 7" gives two entries.
    for (const QString& text : positional.mid(2))
        sheets << sheetNumber(text);

    AdminDatabase db(positional[0], AdminDatabase::Opening::ExistingFile);
    Transaction transaction(db);
    // All or none: a sheet that does not exist stops the command before anything is granted.
    grantSheets(db, login, sheets);
    transaction.commit();
    return 0;
}

} // namespace

// main compares the leading arguments with each entry's words and passes on only what follows
// them: "user add DB LOGIN PASSWORD" reaches addUser as three arguments. The second string is what
// the usage line shows after the words, so it must follow any change to the options or positionals
// a command parses.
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
        {{QStringLiteral("user"), QStringLiteral("block")},
         QStringLiteral("DB LOGIN MESSAGE"),
         block},
        {{QStringLiteral("user"), QStringLiteral("unblock")}, QStringLiteral("DB LOGIN"), unblock},
        {{QStringLiteral("user"), QStringLiteral("unlock")}, QStringLiteral("DB LOGIN"), unlock},
        {{QStringLiteral("postgresql"), QStringLiteral("unlock")},
         QStringLiteral("--server pg:HOST[:PORT] --database DB --user DBA LOGIN   (пароль DBA — "
                        "в PGPASSWORD)"),
         unlockOnPostgres},
    };
}
