// zem-admin's clerk management on an embedded database, judged by what the client sees:
// GET_USER's answer and the connection under the database login it hands out.
#include "ClientSignIn.h"
#include "ServerAnswers.h"
#include "SqliteFile.h"
#include "ZemAdminProcess.h"
#include "data/Connection.h"
#include "data/Error.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <memory>

using namespace ServerAnswers;

namespace {

// The password stays in plain text here because signIn connects with it, while the database holds
// only its hash from bootstrapHash().
const DatabaseLogin kBootstrap{"zem_boot", "boot-password"};
// Passed to the block command and then expected back word for word in GET_USER's answer.
const QString kBlocked = "Учётная запись заблокирована. Обратитесь в деканат.";
// A clerk that the fixture holds already, made without the tool.
const QString kExistingClerk = "clerk";

// The hash is computed once for the whole run. clerkDatabase() needs it before each test and each
// data row, and a deliberately slow hash would otherwise be paid for every time.
const QString& bootstrapHash()
{
    static const QString hash = slowHash(kBootstrap.password);
    return hash;
}

// A database as an administrator has it before adding clerks with the tool: the schema, the
// logins, the bootstrap login, one clerk and the grade records 101 to 103.
std::unique_ptr<SqliteFile> clerkDatabase()
{
    // Order matters: both scripts run before the rows below are inserted, as those need the tables
    // to exist.
    auto file = std::make_unique<SqliteFile>(QStringList{}, "zem.db");
    file->runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
    file->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
    // The two-argument form of arg() fills both places in one pass, so a "%" inside the hash is
    // not taken for another placeholder. The clerk's row holds 'unused' where a real hash would
    // stand, so no test signs in as this clerk; it serves only commands that change or refuse an
    // existing clerk. Its database login zem_u1 also fixes the next one the tool gives out,
    // zem_u2, on which aFailedWriteUndoesTheCommand relies.
    file->run({QString("INSERT INTO zem_login VALUES ('%1', '%2', 'zem_bootstrap')")
                   .arg(kBootstrap.login, bootstrapHash()),
               QString("INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, db_login, "
                       "db_password) VALUES ('%1', 'unused', 100, 'zem_u1', 'unused')")
                   .arg(kExistingClerk),
               "INSERT INTO [group] VALUES (1, 'ИВТ-21')",
               "INSERT INTO s_fio VALUES (1, 'Иванов И. И.')",
               "INSERT INTO examination VALUES (1, 'экзамен')",
               "INSERT INTO gr_sem_disc_exam VALUES (1, 'Математический анализ')",
               "INSERT INTO semester VALUES (1, '3 семестр')",
               "INSERT INTO mark_mag (id_mark_mag, id_group, id_student, id_examination, "
               "id_discipline, id_semester) VALUES (101, 1, 1, 1, 1, 1), (102, 1, 1, 1, 1, 1), "
               "(103, 1, 1, 1, 1, 1)"});
    return file;
}

// Tests compare the whole file before and after a command, which notices any change to the
// database file, not just one in the tables a test would think to query. A file that cannot be
// opened gives an empty array.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The arguments with the word DB replaced by the database's path.
QStringList onDatabase(QStringList arguments, const QString& path)
{
    // The pattern is anchored at both ends, so only an argument that is exactly DB is replaced; a
    // login or message that merely contains these letters stays as it is.
    arguments.replaceInStrings(QRegularExpression("^DB$"), path);
    return arguments;
}

// What every engine's login and every driver's connection value carries as it is.
bool isLettersAndDigits(const QString& text)
{
    // The ranges are spelled out because QChar's own letter test would accept Cyrillic too. An
    // empty text passes, so callers check the length of 24 first.
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// The error a connection under the login meets, or an empty text when it opens.
QString connectionRefusal(const QString& databasePath, const DatabaseLogin& login)
{
    // Only Error is turned into text; any other exception leaves the function and fails the test.
    // The connection is local, so each call makes a fresh attempt and leaves none open for the
    // next command.
    try {
        Connection connection;
        openConnection(connection, databasePath, login);
        return QString();
    } catch (const Error& error) {
        return error.message();
    }
}

} // namespace

// Each test runs zem-admin as a process of its own on the file behind db_, then looks at the
// result from outside: through signIn() as the client would, through connectionRefusal() as the
// engine would, or through the file's rows and bytes. Exit code 0 means done, 1 means the command
// was refused or failed, and 2 means the arguments were wrong.
class TestUserAdmin : public QObject {
    Q_OBJECT

private:
    // Owned by the test object and replaced by init(), which drops the previous test's database
    // once the new one is built.
    std::unique_ptr<SqliteFile> db_;

    // Returns the id that "user add" prints, or -1 when the command fails or prints anything but a
    // number, so callers only check for a value above 0. QtTest's checks return without a value
    // and cannot be used in a function with a result, which is why the tool's error text goes to a
    // warning instead.
    qint64 addClerk(const QStringList& arguments)
    {
        const ZemAdminRun run = zemAdmin(QStringList{"user", "add", db_->path()} + arguments);
        if (run.exitCode != 0)
            qWarning() << run.err;
        // toLongLong() gives 0 for text that is no number, so success has to be told by the flag.
        // The output "2\n" is trimmed to "2" and gives 2.
        bool isNumber = false;
        const qint64 id = run.out.trimmed().toLongLong(&isNumber);
        return run.exitCode == 0 && isNumber ? id : -1;
    }

    // Two pairs of credentials are at work: the bootstrap login opens the connection, and the
    // clerk's own login and password are what GET_USER is asked about.
    GetUserAnswer signIn(const QString& login, const QString& password)
    {
        return askGetUser(db_->path(), kBootstrap, login, password);
    }

private slots:
    // QtTest calls this before every test function and again before every data row, so clerks,
    // locks and failed sign-ins of one row never reach the next.
    void init() { db_ = clerkDatabase(); }

    void addedClerkSignsIn_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qint64>("passwordChange");
        QTest::addColumn<bool>("handsOutLogin");

        // 100 is the answer when no change is wanted. It is also what the fixture's clerk carries
        // and what "user password" sets back in passwordChangesWhatSignsIn.
        QTest::newRow("plain") << QStringList() << "" << 100LL << true;
        // No database login while the change is demanded: the sign-in window never uses it.
        QTest::newRow("must change") << QStringList{"--must-change"} << "" << -1LL << false;
        // Unlike the demand above, a mere request to change the password still hands out the
        // database login, so the clerk can go on working.
        QTest::newRow("asked to change") << QStringList{"--asked-to-change"} << "" << 10LL << true;
        // The argument after --refuse is the text that GET_USER gives back. The clerk is still
        // added and the command still succeeds; only the sign-in is refused, and passwordChange
        // keeps its plain 100.
        QTest::newRow("refused") << QStringList{"--refuse", "Учётная запись заблокирована."}
                                 << "Учётная запись заблокирована." << 100LL << false;
    }

    // A Cyrillic password signs in only if the tool digests it as the client does.
    void addedClerkSignsIn()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        QFETCH(qint64, passwordChange);
        QFETCH(bool, handsOutLogin);

        // The login is Cyrillic as well, so it too has to survive the command line, the database
        // and the query unchanged.
        const qint64 id = addClerk(QStringList{"Петрова", "пароль1"} + options);
        QVERIFY(id > 0);
        const GetUserAnswer answer = signIn("Петрова", "пароль1");
        QCOMPARE(answer.message, message);
        QCOMPARE(answer.passwordChange, passwordChange);
        QCOMPARE(answer.updateFlag, 0LL);
        // Rows that hand out no login end here, because the checks below need one to connect with.
        if (!handsOutLogin) {
            QCOMPARE(answer.databaseLogin.login, QString());
            return;
        }
        // The number printed by the tool must be the id the client gets, as an administrator has
        // no other result to go by.
        QCOMPARE(answer.id, id);
        QCOMPARE(answer.databaseLogin.password.size(), 24);
        QVERIFY(isLettersAndDigits(answer.databaseLogin.password));

        // The handed-out login opens, with a clerk's rights: the bootstrap login could not
        // read the issued sheets.
        Connection clerk;
        // A refused login throws here, so reaching the query already shows that the engine
        // accepted the password handed out.
        openConnection(clerk, db_->path(), answer.databaseLogin);
        Result issued = clerk.run("SELECT count(*) FROM pas_rot_giv");
        // count(*) yields one row even for an empty table, so this holds whenever the clerk may
        // read the table, although the fixture puts nothing in it.
        QVERIFY(issued.next());
    }

    // FreeTDS cannot carry a "}" in a password, and the program refuses one rather than send
    // it cut: no clerk's database password may hold one. 16 clerks' 384 characters would
    // hold one with a chance of 98 % if the tool drew from all printable characters.
    void databasePasswordsHoldNoCharacterTheDriverCannotCarry()
    {
        // Sixteen clerks, clerk0 to clerk15, all with the same password of their own, so nothing
        // but the tool's random choice varies the database passwords.
        for (int i = 0; i < 16; ++i)
            QVERIFY(addClerk({QString("clerk%1").arg(i), "secret1"}) > 0);
        // GLOB with [^A-Za-z0-9] finds a password holding at least one other character, and NOT
        // keeps those without any. The fixture's clerk is in the table too, but its 'unused' is 6
        // characters long, so the length test leaves it out and the count is 16, not 17.
        QCOMPARE(db_->scalar("SELECT count(*) FROM ZEM_USERS WHERE length(db_password) = 24 AND "
                             "db_password NOT GLOB '*[^A-Za-z0-9]*'")
                     .toInt(),
                 16);
    }

    // Blocking a clerk disables the database login, so a shared one would shut out other clerks as
    // well. Had both sign-ins failed, both logins would be empty and the first comparison would
    // fail too.
    void eachClerkGetsADatabaseLoginOfItsOwn()
    {
        QVERIFY(addClerk({"first", "first-secret"}) > 0);
        QVERIFY(addClerk({"second", "second-secret"}) > 0);
        const DatabaseLogin first = signIn("first", "first-secret").databaseLogin;
        const DatabaseLogin second = signIn("second", "second-secret").databaseLogin;
        QVERIFY(first.login != second.login);
        QVERIFY(first.password != second.password);
    }

    // The database login that GET_USER handed out before the change, and that anyone could
    // unscramble from its answer, no longer connects; the new one does.
    void passwordChangesWhatSignsIn()
    {
        // --asked-to-change starts the clerk at 10 and still hands out a database login. The 100
        // found after the command therefore shows that the request was cleared, which a plain
        // clerk could not show.
        QVERIFY(addClerk({"petrova", "first-secret", "--asked-to-change"}) > 0);
        const DatabaseLogin before = signIn("petrova", "first-secret").databaseLogin;
        // Proves that the old login did connect, so that its refusal at the end can only come from
        // the command.
        QCOMPARE(connectionRefusal(db_->path(), before), QString());
        const ZemAdminRun run =
            zemAdmin({"user", "password", db_->path(), "petrova", "second-secret"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // The whole output is compared, so it names the database login but cannot hold its new
        // password; the client learns that from GET_USER alone.
        QCOMPARE(run.out, "Пароль сотрудника 'petrova' задан, а его учётная запись базы данных '" +
                              before.login +
                              "' получила новый случайный пароль: выданный прежде больше не "
                              "подключается.\n");

        QCOMPARE(signIn("petrova", "first-secret").message, kWrongLogin);
        const GetUserAnswer answer = signIn("petrova", "second-secret");
        QCOMPARE(answer.message, QString());
        QCOMPARE(answer.passwordChange, 100LL);
        // The database login keeps its name and only its password is replaced, so whatever is tied
        // to that name stays with the clerk.
        QCOMPARE(answer.databaseLogin.login, before.login);
        QVERIFY(answer.databaseLogin.password != before.password);
        QCOMPARE(answer.databaseLogin.password.size(), 24);
        QVERIFY(isLettersAndDigits(answer.databaseLogin.password));
        // An unrelated error, such as a file that does not open, would also give a text. Asking
        // for the login's name in it makes sure that this login is what was refused.
        QVERIFY2(connectionRefusal(db_->path(), before).contains(before.login),
                 qPrintable(connectionRefusal(db_->path(), before)));
        QCOMPARE(connectionRefusal(db_->path(), answer.databaseLogin), QString());
    }

    // The clerk's password and the database login's are changed together or not at all.
    void aPasswordChangeWithoutItsDatabaseLoginChangesNothing()
    {
        // The clerk's row still names zem_u1, which is now missing from zem_login. The bytes are
        // read only after this, as the deletion itself changes the file.
        db_->run({"DELETE FROM zem_login WHERE login = 'zem_u1'"});
        const QByteArray before = contents(db_->path());
        const ZemAdminRun run =
            zemAdmin({"user", "password", db_->path(), kExistingClerk, "second-secret"});
        // The arguments are well formed and the clerk exists, so this is a refusal with code 1,
        // not a usage mistake with code 2.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Учётной записи базы данных 'zem_u1' этого сотрудника нет в "
                                  "zem_login: сотрудник не сможет войти, пока её не добавят."),
                 qPrintable(run.err));
        QCOMPARE(run.out, QString());
        QVERIFY(contents(db_->path()) == before);
    }

    // Blocked, the clerk is refused by GET_USER with the message, and the database login
    // that was handed out before no longer connects; unblocked, both open again.
    void blockClosesTheSignInAndTheDatabaseLogin()
    {
        QVERIFY(addClerk({"petrova", "secret1"}) > 0);
        // Taken before the block, because the answer to a blocked clerk carries no database login
        // to try.
        const DatabaseLogin login = signIn("petrova", "secret1").databaseLogin;

        const ZemAdminRun block = zemAdmin({"user", "block", db_->path(), "petrova", kBlocked});
        QVERIFY2(block.exitCode == 0, qPrintable(block.err));
        QCOMPARE(block.out, "Сотрудник 'petrova' заблокирован: GET_USER отказывает во входе с "
                            "этим сообщением, а движок не пускает его учётную запись базы "
                            "данных '" +
                                login.login + "'.\n");
        const GetUserAnswer refused = signIn("petrova", "secret1");
        QCOMPARE(refused.message, kBlocked);
        QCOMPARE(refused.databaseLogin.login, QString());
        // The exact text tells a disabled account from a wrong password: blocking leaves the
        // password alone.
        QCOMPARE(connectionRefusal(db_->path(), login),
                 "Login failed for user '" + login.login + "'. Reason: The account is disabled.");

        const ZemAdminRun unblock = zemAdmin({"user", "unblock", db_->path(), "petrova"});
        QVERIFY2(unblock.exitCode == 0, qPrintable(unblock.err));
        QCOMPARE(unblock.out, "Сотрудник 'petrova' разблокирован: GET_USER снова отвечает на "
                              "вход, а движок снова пускает его учётную запись базы данных '" +
                                  login.login + "'.\n");
        QCOMPARE(signIn("petrova", "secret1").message, QString());
        // The same login and password as before the block open again, so unblocking hands out
        // nothing new and a client that kept them can go on.
        QCOMPARE(connectionRefusal(db_->path(), login), QString());
        // The message is removed altogether and leaves NULL in the column.
        QVERIFY(db_->scalar("SELECT refusal FROM ZEM_USERS WHERE login = 'petrova'").isNull());
    }

    // After five wrong passwords even the right one is refused; the administrator's unlock
    // lets it in at once, and the limit counts afresh from there.
    void unlockLiftsTheLockOut()
    {
        QVERIFY(addClerk({"petrova", "secret1"}) > 0);
        // Each of the five, the fifth included, is still answered as a wrong login. The lock shows
        // only at the sixth attempt below, which is made with the right password.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(signIn("petrova", "wrong-secret").message, kWrongLogin);
        QCOMPARE(signIn("petrova", "secret1").message, kThrottled);

        const ZemAdminRun run = zemAdmin({"user", "unlock", db_->path(), "petrova"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.out, QString("Логин 'petrova' снова может войти: прежние неверные пароли "
                                  "больше не засчитываются в предел пяти за 15 минут.\n"));
        // The unlock is itself a row in ZEM_SIGNIN, and the highest id_signin picks the newest.
        // SQLite's 'now' is UTC, so 'localtime' is needed to compare it with signed_at, which is
        // kept in local time; a comparison gives the integer 1 when true.
        QCOMPARE(db_->rows("SELECT login, outcome, signed_at >= datetime('now', 'localtime', "
                           "'-1 minute') FROM ZEM_SIGNIN ORDER BY id_signin DESC LIMIT 1"),
                 (QList<QVariantList>{{"petrova", "unlocked", 1LL}}));
        QCOMPARE(signIn("petrova", "secret1").message, QString());
        // If the first five failures still counted, this loop would meet kThrottled instead of
        // kWrongLogin. Five new ones lock the login again, so the unlock is no lasting exemption.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(signIn("petrova", "wrong-secret").message, kWrongLogin);
        QCOMPARE(signIn("petrova", "secret1").message, kThrottled);
    }

    void unlockWithoutARecordOfSignIns()
    {
        // The clerk itself exists, so the error can only be about the missing table and not about
        // an unknown login.
        db_->run({"DROP TABLE ZEM_SIGNIN"});
        const ZemAdminRun run = zemAdmin({"user", "unlock", db_->path(), kExistingClerk});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("База данных не ведёт учёт входов: её создали до этого учёта и "
                                  "его предела, и ни один логин не заблокирован."),
                 qPrintable(run.err));
    }

    // The second grant repeats sheet 102, which is no error.
    void grantAddsRights()
    {
        // The first run grants 101 and 102, the second 102 and 103. Both must end with code 0, and
        // the rights of the first must outlast the second.
        for (const QStringList& sheets : {QStringList{"101", "102"}, QStringList{"102", "103"}}) {
            const ZemAdminRun run =
                zemAdmin(QStringList{"user", "grant", db_->path(), kExistingClerk} + sheets);
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        }
        // group_concat keeps duplicates, so a second row for sheet 102 would show as
        // 101,102,102,103. The inner query sorts the sheets before they are joined.
        QCOMPARE(db_->scalar("SELECT group_concat(id_mark_mag) FROM (SELECT m.id_mark_mag "
                             "FROM mm_user m JOIN ZEM_USERS u ON u.id_login = m.id_login "
                             "WHERE u.login = 'clerk' ORDER BY 1)")
                     .toString(),
                 QString("101,102,103"));
    }

    // QtTest calls a _data function before init() makes the database for its rows, so the path is
    // not known yet. The rows say DB instead, and the test puts the path in through onDatabase().
    void wrongArgumentsWriteNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("usage");

        const QString add = "Использование: zem-admin user add";
        const QString password = "Использование: zem-admin user password";
        const QString grant = "Использование: zem-admin user grant";
        QTest::newRow("add without PASSWORD") << QStringList{"user", "add", "DB", "ivanova"} << add;
        QTest::newRow("add with an extra argument")
            << QStringList{"user", "add", "DB", "ivanova", "secret1", "x"} << add;
        // The two options set the same value, -1 for a demand and 10 for a request, so together
        // they have no meaning.
        QTest::newRow("add demanding and asking a change") << QStringList{"user",
                                                                          "add",
                                                                          "DB",
                                                                          "ivanova",
                                                                          "secret1",
                                                                          "--must-change",
                                                                          "--asked-to-change"}
                                                           << add;
        // GET_USER's empty message means that the clerk is let in, so an empty refusal would
        // refuse nothing.
        QTest::newRow("add with an empty refusal")
            << QStringList{"user", "add", "DB", "ivanova", "secret1", "--refuse", ""} << add;
        QTest::newRow("add with an unknown option")
            << QStringList{"user", "add", "DB", "ivanova", "secret1", "--admin"} << add;
        QTest::newRow("add with a 5-character password")
            << QStringList{"user", "add", "DB", "ivanova", "12345"} << add;
        QTest::newRow("add with an empty login")
            << QStringList{"user", "add", "DB", "", "secret1"} << add;
        QTest::newRow("password without PASSWORD")
            << QStringList{"user", "password", "DB", "clerk"} << password;
        QTest::newRow("password with a 5-character password")
            << QStringList{"user", "password", "DB", "clerk", "12345"} << password;
        QTest::newRow("grant without SHEET")
            << QStringList{"user", "grant", "DB", "clerk"} << grant;
        // The fixture has no sheet 7 either, yet the usage is expected: all numbers are checked as
        // arguments before any sheet is looked up.
        QTest::newRow("grant with a sheet that is no number, after one that is")
            << QStringList{"user", "grant", "DB", "clerk", "7", "7a"} << grant;
        QTest::newRow("grant with a fraction")
            << QStringList{"user", "grant", "DB", "clerk", "1.5"} << grant;
        QTest::newRow("grant with a negative number")
            << QStringList{"user", "grant", "DB", "clerk", "-3"} << grant;
        const QString block = "Использование: zem-admin user block";
        QTest::newRow("block without MESSAGE")
            << QStringList{"user", "block", "DB", "clerk"} << block;
        QTest::newRow("block with an empty MESSAGE")
            << QStringList{"user", "block", "DB", "clerk", ""} << block;
        // The letter is repeated 201 times. The length is checked with the arguments, so the
        // answer is code 2 and the usage, not an error from the engine.
        QTest::newRow("block with a MESSAGE longer than the column")
            << QStringList{"user", "block", "DB", "clerk", QString(201, u'я')} << block;
        QTest::newRow("block with an empty login")
            << QStringList{"user", "block", "DB", "", kBlocked} << block;
        QTest::newRow("unblock with an extra argument")
            << QStringList{"user", "unblock", "DB", "clerk", "x"}
            << "Использование: zem-admin user unblock";
        QTest::newRow("unlock without LOGIN")
            << QStringList{"user", "unlock", "DB"} << "Использование: zem-admin user unlock";
    }

    void wrongArgumentsWriteNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, usage);

        // Read after init() and just before the run, so the comparison below covers this one
        // command alone.
        const QByteArray before = contents(db_->path());
        const ZemAdminRun run = zemAdmin(onDatabase(arguments, db_->path()));
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(usage), qPrintable(run.err));
        QCOMPARE(run.out, QString());
        QVERIFY(contents(db_->path()) == before);
    }

    // These arguments are well formed and fail only against what the database holds, so the code
    // is 1 where wrongArgumentsWriteNothing expects 2.
    void refusalsWriteNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        QTest::newRow("add an existing login")
            << QStringList{"user", "add", "DB", "clerk", "secret1"}
            << "Сотрудник с логином 'clerk' уже есть.";
        // The fixture's clerk is 'clerk'; a search that ignored letter case would find it and
        // change its password.
        QTest::newRow("password of an unknown clerk")
            << QStringList{"user", "password", "DB", "Clerk", "secret1"}
            << "Сотрудника с логином 'Clerk' нет.";
        // Sheet 7 is missing too, but the error names the clerk, so the clerk is looked up first.
        QTest::newRow("grant to an unknown clerk")
            << QStringList{"user", "grant", "DB", "nobody", "7"}
            << "Сотрудника с логином 'nobody' нет.";
        // A sheet that does not exist stops the whole grant, the sheets before it included.
        QTest::newRow("grant an unknown sheet")
            << QStringList{"user", "grant", "DB", "clerk", "101", "999"}
            << "Ведомости 999 нет в mark_mag: права даются только на существующие ведомости. "
               "Права не выданы.";
        // Logins are compared exactly, letter case and trailing blanks included.
        QTest::newRow("block a login with a trailing blank")
            << QStringList{"user", "block", "DB", "clerk ", kBlocked}
            << "Сотрудника с логином 'clerk ' нет.";
        QTest::newRow("unblock a login in other letter case")
            << QStringList{"user", "unblock", "DB", "CLERK"} << "Сотрудника с логином 'CLERK' нет.";
        QTest::newRow("unlock an unknown login") << QStringList{"user", "unlock", "DB", "nobody"}
                                                 << "Сотрудника с логином 'nobody' нет.";
        QTest::newRow("password of a login with a trailing blank")
            << QStringList{"user", "password", "DB", "clerk ", "secret1"}
            << "Сотрудника с логином 'clerk ' нет.";
    }

    void refusalsWriteNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);

        // For the grant of 101 and 999 this is the check that counts: 101 exists, and a right
        // written for it before 999 was found missing would change the file.
        const QByteArray before = contents(db_->path());
        const ZemAdminRun run = zemAdmin(onDatabase(arguments, db_->path()));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(error), qPrintable(run.err));
        QVERIFY(contents(db_->path()) == before);
    }

    // The clerk's row is written before the database login, which clashes with one made by
    // hand: the command's one transaction takes the clerk's row back.
    void aFailedWriteUndoesTheCommand()
    {
        // The fixture's clerk has zem_u1, so the next clerk gets zem_u2. Taking that name
        // beforehand makes the second write of the command fail after the first has succeeded.
        db_->run({"INSERT INTO zem_login VALUES ('zem_u2', 'unused', 'zem_clerk')"});
        const QByteArray before = contents(db_->path());

        const ZemAdminRun run = zemAdmin({"user", "add", db_->path(), "ivanova", "secret1"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("zem_login"), qPrintable(run.err));
        // The bytes match only if the rollback restored every page, the clerk's new row included.
        QVERIFY(contents(db_->path()) == before);
    }

    // SQLite creates a missing file when it opens one, unless told otherwise, so a mistyped path
    // could leave an empty database behind. Each command that opens a database has a row here.
    void missingDatabaseIsNotCreated_data()
    {
        QTest::addColumn<QStringList>("arguments");

        QTest::newRow("add") << QStringList{"user", "add", "DB", "ivanova", "secret1"};
        QTest::newRow("password") << QStringList{"user", "password", "DB", "clerk", "secret1"};
        QTest::newRow("grant") << QStringList{"user", "grant", "DB", "clerk", "7"};
        QTest::newRow("block") << QStringList{"user", "block", "DB", "clerk", kBlocked};
        QTest::newRow("unblock") << QStringList{"user", "unblock", "DB", "clerk"};
        QTest::newRow("unlock") << QStringList{"user", "unlock", "DB", "clerk"};
    }

    void missingDatabaseIsNotCreated()
    {
        QFETCH(QStringList, arguments);

        // The folder is the fixture's own and exists, so only the file is missing.
        const QString missing = db_->folder() + "/missing.db";
        const ZemAdminRun run = zemAdmin(onDatabase(arguments, missing));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Файл базы данных не найден: " + missing +
                                  ". Проверьте путь; новую базу создаёт zem-admin demo-db."),
                 qPrintable(run.err));
        QVERIFY(!QFile::exists(missing));
    }

    // What lies at the path is said before the command reads or writes anything.
    void whatIsNoZemDatabaseIsNamed_data()
    {
        // The bytes are used only when folder is false. The %1 in the message stands for the path,
        // known only once the test runs.
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");

        QTest::newRow("a folder") << true << QByteArray()
                                  << "zem-admin: %1 — папка, а не файл базы данных. Укажите "
                                     "файл базы данных ZEM 19.\n";
        // The file is long enough for a database header but does not begin with SQLite's, so the
        // engine itself rejects it, and its own words appear in brackets.
        QTest::newRow("random bytes")
            << false << QByteArray(4096, '\x5A')
            << "zem-admin: %1: Файл не является базой данных ZEM 19 или повреждён (file is not a "
               "database).\n";
        // SQLite takes a file of no bytes for a database without tables, so opening it succeeds
        // and only the search for ZEM_USERS can tell.
        QTest::newRow("an empty file") << false << QByteArray()
                                       << "zem-admin: %1 — не база данных ZEM 19: в ней нет "
                                          "таблицы ZEM_USERS.\n";
    }

    void whatIsNoZemDatabaseIsNamed()
    {
        QFETCH(bool, folder);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);

        const QString path = db_->folder() + "/other.db";
        if (folder) {
            QVERIFY(QDir().mkpath(path));
        } else {
            // The file object ends with this block, which closes the file and writes out its bytes
            // before the tool reads them.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        const ZemAdminRun run = zemAdmin({"user", "unlock", path, kExistingClerk});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err, message.arg(path));
        QCOMPARE(run.out, QString());
    }
};

QTEST_GUILESS_MAIN(TestUserAdmin)
#include "tst_useradmin.moc"
