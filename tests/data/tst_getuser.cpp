// GET_USER over each engine: how the server answers a sign-in, under the bootstrap login that
// may run nothing else.
#include "ServerAnswers.h"
#include "SqliteFile.h"
#include "TestEngine.h"
#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/sqlite/SqliteEngine.h"
#include "data/sqlite/SqliteProcedures.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

using namespace ServerAnswers;

namespace {

QString digestOf(const char* password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex().toUpper());
}

// The slow hash of a secret, made once per test program: every fixture stores the same ones.
QString hashOf(const QString& secret)
{
    static QHash<QString, QString> made;
    if (!made.contains(secret))
        made.insert(secret, slowHash(secret));
    return made.value(secret);
}

// What the client's ShiftUp makes of a scrambled database login or password.
QString unscrambled(const QString& text)
{
    QString result = text;
    for (QChar& c : result)
        c = QChar((c.unicode() + 5) % 256);
    return result;
}

struct Answer {
    QString login, password;
    qint64 id = 0, change = 0;
    QString message;
    qint64 updateFlag = 0;
};

} // namespace

class TestGetUser : public QObject {
    Q_OBJECT

public:
    explicit TestGetUser(TestEngine& engine)
        : engine_(engine)
    {
    }

private:
    TestEngine& engine_;
    // The fixture that every case's database copies.
    std::unique_ptr<SqliteFile> fixture_;
    std::unique_ptr<Connection> boot_;
    QDateTime now_;

    std::unique_ptr<Connection> connect(const QString& login = "zem_boot",
                                        const QString& password = "boot-pass")
    {
        return engine_.connect(login, password);
    }

    // The server's clock: the embedded procedures' (also behind the SQL Server test server, in
    // this process), or PostgreSQL's zem_now(), which its owner may replace.
    void setNow(const QDateTime& now)
    {
        now_ = now;
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            engine_.run(QString("CREATE OR REPLACE FUNCTION zem_now() RETURNS timestamptz "
                                "LANGUAGE sql STABLE AS $$ SELECT timestamptz '%1' $$")
                            .arg(now.toString("yyyy-MM-dd HH:mm:ss")));
    }

    // On the test's bootstrap connection, opened once: each opening costs a slow hash.
    Answer call(const QString& login, const QString& digest, const QVariant& newDigest = {},
                const QString& program = "ZEM 19")
    {
        if (!boot_)
            boot_ = connect();
        return call(*boot_, login, digest, newDigest, program);
    }

    Answer call(Connection& con, const QString& login, const QString& digest,
                const QVariant& newDigest = {}, const QString& program = "ZEM 19")
    {
        StoredProcedure proc(con, "GET_USER");
        proc.setProcedureName("GET_USER");
        const QList<QVariant> values = {login,   digest,      newDigest,
                                        program, "127.0.0.1", "DEAN-PC",
                                        login,   "0",         newDigest.isNull() ? "4" : "34"};
        for (const QVariant& v : values)
            proc.addParameter({"", FieldType::Text, ParameterDirection::Input, 0, v});
        proc.open();
        return {proc.fieldAt(0).asString(),  proc.fieldAt(1).asString(),
                proc.fieldAt(2).asInteger(), proc.fieldAt(3).asInteger(),
                proc.fieldAt(4).asString(),  proc.fieldAt(5).asInteger()};
    }

private slots:
    void initTestCase()
    {
        ZEM_SKIP_UNLESS_AVAILABLE(engine_);
        fixture_ = std::make_unique<SqliteFile>(QStringList{});
        fixture_->runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
        fixture_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        fixture_->run({
            QString("INSERT INTO zem_login VALUES ('zem_boot', '%1', 'zem_bootstrap')")
                .arg(hashOf("boot-pass")),
            QString("INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, refusal, db_login, "
                    "db_password) VALUES ('clerk', '%1', 100, NULL, 'zem_u1', 'pw~1'), "
                    "('asked', '%1', 10, NULL, 'zem_u2', 'x'), "
                    "('blocked', '%1', 100, 'Учётная запись заблокирована.', 'zem_u3', 'x'), "
                    "('novice', '%1', -1, NULL, 'zem_u4', 'first-secret')")
                .arg(hashOf(digestOf("secret"))),
            QString("INSERT INTO zem_login VALUES ('zem_u4', '%1', 'zem_clerk')")
                .arg(hashOf("first-secret")),
        });
        engine_.prepareFromFile(fixture_->path());
    }

    void init()
    {
        setSqliteProcedureClock([this] { return now_; });
        boot_.reset();
        engine_.freshDatabase();
        setNow(QDateTime(QDate(2026, 12, 20), QTime(9, 0)));
        // PostgreSQL's load gives every clerk the demo's sign-in password; the fixture's is
        // "secret", hashed the server's way.
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            engine_.run("UPDATE zem_users SET pwd_hash = zem_password_hash(upper(md5(convert_to("
                        "'secret', 'WIN1251'))), zem_salt(), 5000)");
    }
    void cleanup()
    {
        boot_.reset();
        engine_.discardDatabase();
    }

    void answers_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qint64>("change");
        QTest::addColumn<qint64>("updateFlag");
        QTest::addColumn<bool>("handsOutLogin");
        const QString wrong = "Неверно ввели логин или пароль.";
        QTest::newRow("right password") << "clerk"
                                        << "secret"
                                        << "ZEM 19"
                                        << "" << 100LL << 0LL << true;
        QTest::newRow("wrong password") << "clerk"
                                        << "Secret"
                                        << "ZEM 19" << wrong << 100LL << 0LL << false;
        QTest::newRow("unknown login") << "nobody"
                                       << "secret"
                                       << "ZEM 19" << wrong << 100LL << 0LL << false;
        QTest::newRow("login in other case") << "CLERK"
                                             << "secret"
                                             << "ZEM 19" << wrong << 100LL << 0LL << false;
        QTest::newRow("login with a trailing blank") << "clerk "
                                                     << "secret"
                                                     << "ZEM 19" << wrong << 100LL << 0LL << false;
        // The database login waits for the change, which the client makes first.
        QTest::newRow("change demanded") << "novice"
                                         << "secret"
                                         << "ZEM 19"
                                         << "" << -1LL << 0LL << false;
        QTest::newRow("change asked at first attempt") << "asked"
                                                       << "secret"
                                                       << "ZEM 19"
                                                       << "" << 10LL << 0LL << true;
        QTest::newRow("refused with a message")
            << "blocked"
            << "secret"
            << "ZEM 19"
            << "Учётная запись заблокирована." << 100LL << 0LL << false;
        // clang-format off
        QTest::newRow("an older program must update, and gets nothing else")
            << "clerk" << "secret" << "ZEM 18" << "" << 100LL << 2LL << false;
        // clang-format on
    }
    void answers()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, program);
        QFETCH(QString, message);
        QFETCH(qint64, change);
        QFETCH(qint64, updateFlag);
        QFETCH(bool, handsOutLogin);
        const Answer a = call(login, digestOf(password.toLatin1()), {}, program);
        QCOMPARE(a.message, message);
        QCOMPARE(a.change, change);
        QCOMPARE(a.updateFlag, updateFlag);
        QCOMPARE(!a.login.isEmpty(), handsOutLogin);
    }

    // The hash an unknown login is checked against is made once for the database and kept
    // with it, at the strength of the stored passwords; known logins never make it.
    void theHashForUnknownLoginsIsKeptWithTheDatabase()
    {
        // PostgreSQL checks an unknown login against a fixed hash of the stored strength, kept
        // in its function: there is no setting to make or damage.
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("PostgreSQL keeps no hash for unknown logins in the database");
        const QString stored = "SELECT value FROM zem_setting WHERE name = 'unknown_login_hash'";
        QCOMPARE(call("clerk", digestOf("secret")).message, QString());
        QVERIFY(engine_.scalar(stored).isNull());

        QCOMPARE(call("nobody", digestOf("secret")).message,
                 QString("Неверно ввели логин или пароль."));
        const QString hash = engine_.scalar(stored).toString();
        const QString strength = slowHash("any").section('$', 0, 3);
        QCOMPARE(hash.section('$', 0, 3), strength);

        QCOMPARE(call("nobody", digestOf("secret")).message,
                 QString("Неверно ввели логин или пароль."));
        QCOMPARE(engine_.scalar(stored).toString(), hash);
    }

    void aDamagedHashForUnknownLoginsStillRefuses()
    {
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("PostgreSQL keeps no hash for unknown logins in the database");
        engine_.run("INSERT INTO zem_setting VALUES ('unknown_login_hash', 'not a hash')");
        QCOMPARE(call("nobody", "").message, QString("Неверно ввели логин или пароль."));
        QCOMPARE(call("clerk", digestOf("secret")).message, QString());
    }

    void handsOutTheScrambledDatabaseLogin()
    {
        const Answer a = call("clerk", digestOf("secret"));
        // Each character code lowered by 5: "zem_u1" and "pw~1".
        QCOMPARE(a.login, QString("u`hZp,"));
        // PostgreSQL gave the role a secret of its own when the fixture's password was set.
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QCOMPARE(unscrambled(a.password),
                     engine_.scalar("SELECT db_password FROM zem_users WHERE login = 'clerk'")
                         .toString());
        else
            QCOMPARE(a.password, QString("kry,"));
        QCOMPARE(
            a.id,
            engine_.scalar("SELECT id_login FROM ZEM_USERS WHERE login = 'clerk'").toLongLong());
    }

    void aPasswordChangeIsStored()
    {
        const Answer changed = call("asked", digestOf("secret"), digestOf("new-secret"));
        QCOMPARE(changed.message, QString());
        QCOMPARE(changed.change, 100LL);
        QCOMPARE(call("asked", digestOf("secret")).message,
                 QString("Неверно ввели логин или пароль."));
        QCOMPARE(call("asked", digestOf("new-secret")).message, QString());
        QVERIFY(!engine_.scalar("SELECT pwd_hash FROM ZEM_USERS WHERE login = 'asked'")
                     .toString()
                     .contains(digestOf("new-secret")));
    }

    void theNewPasswordMustDiffer()
    {
        QCOMPARE(call("asked", digestOf("secret"), digestOf("secret")).message,
                 QString("Новый пароль должен отличаться от прежнего."));
        QCOMPARE(call("asked", digestOf("secret")).change, 10LL);
    }

    void noCurrentReleaseDemandsNoUpdate()
    {
        engine_.run("DELETE FROM ZEM_RELEASE");
        QCOMPARE(call("clerk", digestOf("secret"), {}, "ZEM 18").updateFlag, 0LL);
    }

    void aWrongPasswordChangesNothing()
    {
        call("asked", digestOf("wrong"), digestOf("new-secret"));
        QCOMPARE(call("asked", digestOf("secret")).change, 10LL);
    }

    // Five wrong passwords within 15 minutes close the login, the right password too, until
    // the window has passed; other logins go on. An unknown login counts alike.
    void wrongPasswordsCloseTheLoginForAWhile_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("wrongAnswer");
        QTest::newRow("a clerk") << "clerk" << kWrongLogin;
        QTest::newRow("an unknown login") << "nobody" << kWrongLogin;
    }
    void wrongPasswordsCloseTheLoginForAWhile()
    {
        QFETCH(QString, login);
        QFETCH(QString, wrongAnswer);
        for (int attempt = 1; attempt <= 5; ++attempt) {
            QCOMPARE(call(login, digestOf("guess")).message, wrongAnswer);
            setNow(now_.addSecs(60));
        }
        QCOMPARE(call(login, digestOf("guess")).message, kThrottled);
        if (login == "clerk") {
            const Answer right = call(login, digestOf("secret"));
            QCOMPARE(right.message, kThrottled);
            QVERIFY(right.login.isEmpty());
        }
        QCOMPARE(call("asked", digestOf("secret")).message, QString());
        // The first wrong attempt leaves the window 15 minutes after it was made.
        setNow(QDateTime(QDate(2026, 12, 20), QTime(9, 15, 1)));
        if (login == "clerk")
            QCOMPARE(call(login, digestOf("secret")).id, 1LL);
        else
            QCOMPARE(call(login, digestOf("guess")).message, wrongAnswer);
    }

    // An attempt whose check never ended (its workstation died in it) counts as a wrong one.
    void anAttemptLeftInTheCheckCountsAsWrong()
    {
        // PostgreSQL records an attempt with its outcome in the transaction that checks it, so
        // that none is left "checking".
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("PostgreSQL leaves no attempt in the check");
        for (int attempt = 1; attempt <= 4; ++attempt)
            QCOMPARE(call("clerk", digestOf("guess")).message, kWrongLogin);
        engine_.run("INSERT INTO ZEM_SIGNIN (login, signed_at, outcome) VALUES ('clerk', "
                    "'2026-12-20 09:00:00', 'checking')");
        QCOMPARE(call("clerk", digestOf("secret")).message, kThrottled);
    }

    void everySignInIsRecorded()
    {
        call("clerk", digestOf("secret"));
        call("clerk", digestOf("guess"));
        call("clerk", digestOf("secret"), {}, "ZEM 18");
        const QString signedAt = engine_.kind() == TestEngine::Kind::PostgreSql
                                     ? "to_char(signed_at, 'YYYY-MM-DD HH24:MI:SS')"
                                     : "signed_at";
        QCOMPARE(engine_.rows("SELECT login, " + signedAt +
                              ", outcome, address, computer, program FROM ZEM_SIGNIN ORDER BY "
                              "id_signin"),
                 (QList<QVariantList>{
                     {"clerk", "2026-12-20 09:00:00", "accepted", "127.0.0.1", "DEAN-PC", "ZEM 19"},
                     {"clerk", "2026-12-20 09:00:00", "wrong", "127.0.0.1", "DEAN-PC", "ZEM 19"},
                     {"clerk", "2026-12-20 09:00:00", "update", "127.0.0.1", "DEAN-PC", "ZEM 18"},
                 }));
    }

    void aDatabaseWithoutTheRecordSignsInAsBefore()
    {
        // Only an embedded file can predate the record: the db/postgresql scripts make it.
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("a PostgreSQL database always has the record");
        engine_.run("DROP TABLE ZEM_SIGNIN");
        for (int attempt = 1; attempt <= 6; ++attempt)
            QCOMPARE(call("clerk", digestOf("guess")).message, kWrongLogin);
        QCOMPARE(call("clerk", digestOf("secret")).id, 1LL);
    }

    // The bootstrap login may begin a transaction, as on SQL Server; GET_USER inside it checks
    // and records nothing, so that rolling back undoes no attempt: the right password and a
    // wrong one get the same answer, however often.
    void aSignInInsideATransactionChecksNothing_data()
    {
        QTest::addColumn<QString>("begin");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QVariant>("newPassword");
        QTest::newRow("a wrong password after BEGIN") << "BEGIN"
                                                      << "clerk"
                                                      << "guess" << QVariant();
        QTest::newRow("the right password after BEGIN") << "BEGIN"
                                                        << "clerk"
                                                        << "secret" << QVariant();
        QTest::newRow("an unknown login after a SAVEPOINT") << "SAVEPOINT a"
                                                            << "nobody"
                                                            << "guess" << QVariant();
        QTest::newRow("a change after BEGIN") << "BEGIN"
                                              << "novice"
                                              << "secret" << QVariant("new-secret");
    }
    void aSignInInsideATransactionChecksNothing()
    {
        // PostgreSQL's GET_USER commits its attempt, so that a transaction block refuses it
        // outright (tst_serverrules_postgresql checks what it leaves behind).
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("PostgreSQL refuses GET_USER inside a transaction block");
        QFETCH(QString, begin);
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QVariant, newPassword);
        const QString hashes = engine_.kind() == TestEngine::Kind::PostgreSql
                                   ? "SELECT string_agg(pwd_hash || db_password, ',' ORDER BY "
                                     "login) FROM zem_users"
                                   : "SELECT group_concat(pwd_hash || db_password) FROM ZEM_USERS";
        const QString before = engine_.scalar(hashes).toString();
        auto con = connect();
        for (int attempt = 1; attempt <= 10; ++attempt) {
            con->execute(begin);
            const Answer a =
                call(*con, login, digestOf(password.toLatin1()),
                     newPassword.isNull() ? QVariant() : digestOf(newPassword.toByteArray()));
            con->execute("ROLLBACK");
            QCOMPARE(a.message, kInTransaction);
            QVERIFY(a.login.isEmpty() && a.password.isEmpty());
            QCOMPARE(a.id, 0LL);
            QCOMPARE(a.change, 100LL);
            QCOMPARE(a.updateFlag, 0LL);
        }
        QCOMPARE(engine_.scalar("SELECT count(*) FROM ZEM_SIGNIN").toInt(), 0);
        QCOMPARE(engine_.scalar(hashes).toString(), before);
        // Outside the transaction the same login is checked and counted as always.
        QCOMPARE(call(*con, "clerk", digestOf("guess")).message, kWrongLogin);
        QCOMPARE(engine_.scalar("SELECT count(*) FROM ZEM_SIGNIN WHERE outcome = 'wrong'").toInt(),
                 1);
    }

    // A transaction of the bootstrap login holds no lock that the sign-ins of other
    // workstations wait for: it reads nothing, so the file stays free to record them.
    void aTransactionOfTheBootstrapLoginHoldsNoSignIn()
    {
        // The embedded file's lock: PostgreSQL locks rows, and a refused read ends the
        // transaction it was in.
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("the embedded file's lock, which PostgreSQL does not have");
        auto holder = connect();
        holder->execute("BEGIN");
        for (const char* read :
             {"SELECT count(*) FROM sqlite_schema", "PRAGMA table_info(ZEM_USERS)",
              "SELECT count(*) FROM ZEM_SIGNIN"}) {
            try {
                holder->execute(read);
                QFAIL(read);
            } catch (const DatabaseError&) {
            }
        }
        QCOMPARE(call(*holder, "clerk", digestOf("secret")).message, kInTransaction);
        QElapsedTimer took;
        took.start();
        const Answer other = call("clerk", digestOf("secret"));
        QCOMPARE(other.message, QString());
        QVERIFY(!other.login.isEmpty());
        QVERIFY2(took.elapsed() < SqliteEngine::kBusyTimeoutMs,
                 qPrintable(QString::number(took.elapsed())));
        holder->execute("ROLLBACK");
    }

    // While a change is demanded the database login is handed out only with the change, which
    // also gives the clerk's login a new secret: whoever knew the old one loses direct access.
    void aChangeGivesTheDatabaseLoginANewSecret()
    {
        const QString old =
            engine_.scalar("SELECT db_password FROM ZEM_USERS WHERE login = 'novice'").toString();
        const Answer plain = call("novice", digestOf("secret"));
        QCOMPARE(plain.change, -1LL);
        QVERIFY(plain.login.isEmpty() && plain.password.isEmpty());
        QCOMPARE(
            plain.id,
            engine_.scalar("SELECT id_login FROM ZEM_USERS WHERE login = 'novice'").toLongLong());

        const Answer changed = call("novice", digestOf("secret"), digestOf("new-secret"));
        QCOMPARE(changed.message, QString());
        QCOMPARE(changed.change, 100LL);
        QCOMPARE(unscrambled(changed.login), QString("zem_u4"));
        const QString secret = unscrambled(changed.password);
        QVERIFY2(QRegularExpression("^[A-Za-z0-9]{24}$").match(secret).hasMatch(),
                 qPrintable(secret));
        QCOMPARE(
            engine_.scalar("SELECT db_password FROM ZEM_USERS WHERE login = 'novice'").toString(),
            secret);
        QVERIFY(connect("zem_u4", secret));
        try {
            connect("zem_u4", old);
            QFAIL("the old secret still opens the database");
        } catch (const DatabaseError& e) {
            // The server's refusal, which a server's engine shows inside its own text.
            const QString refusal = engine_.kind() == TestEngine::Kind::PostgreSql
                                        ? "password authentication failed for user \"zem_u4\""
                                        : "Login failed for user 'zem_u4'.";
            if (engine_.kind() == TestEngine::Kind::Sqlite)
                QCOMPARE(e.message(), refusal);
            else
                QVERIFY2(e.message().contains(refusal), qPrintable(e.message()));
        }
        // The next change gives another secret, and a sign-in without one hands out the last.
        const Answer again = call("novice", digestOf("new-secret"), digestOf("third-secret"));
        QVERIFY(unscrambled(again.password) != secret);
        QCOMPARE(call("novice", digestOf("third-secret")).password, again.password);
    }

    // A new password digest is 32 upper-case hexadecimal digits, as the client writes it;
    // anything else is refused and changes nothing.
    void aMalformedNewDigestIsRefused_data()
    {
        QTest::addColumn<QString>("newDigest");
        const QString digest = digestOf("new-secret");
        QTest::newRow("one letter") << "x";
        QTest::newRow("a blank") << " ";
        QTest::newRow("lower case") << digest.toLower();
        QTest::newRow("31 digits") << digest.left(31);
        QTest::newRow("33 digits") << digest + "0";
        QTest::newRow("a letter beyond F") << "G" + digest.mid(1);
    }
    void aMalformedNewDigestIsRefused()
    {
        QFETCH(QString, newDigest);
        const QString stored = "SELECT pwd_hash || pwd_change || db_password FROM ZEM_USERS WHERE "
                               "login = 'novice'";
        const QString before = engine_.scalar(stored).toString();
        const Answer a = call("novice", digestOf("secret"), newDigest);
        QCOMPARE(a.message, kBadNewDigest);
        QVERIFY(a.login.isEmpty() && a.password.isEmpty());
        QCOMPARE(engine_.scalar(stored).toString(), before);
        QCOMPARE(engine_.scalar("SELECT outcome FROM ZEM_SIGNIN").toString(), QString("refused"));
        // A wrong password is told so first.
        QCOMPARE(call("novice", digestOf("guess"), newDigest).message, kWrongLogin);
    }

    // An administrator's 'unlocked' row of the login lets go of the wrong attempts before it;
    // those after it count again. Logins are told apart exactly, in the count as in the lookup.
    void anUnlockedRowOfTheLoginReopensIt_data()
    {
        QTest::addColumn<QString>("unlocked");
        QTest::addColumn<bool>("reopens");
        QTest::newRow("the login's own row") << "clerk" << true;
        QTest::newRow("a row of the login in other case") << "CLERK" << false;
        QTest::newRow("a row of the login with a blank") << "clerk " << false;
    }
    void anUnlockedRowOfTheLoginReopensIt()
    {
        QFETCH(QString, unlocked);
        QFETCH(bool, reopens);
        for (int attempt = 1; attempt <= 5; ++attempt)
            QCOMPARE(call("clerk", digestOf("guess")).message, kWrongLogin);
        QCOMPARE(call("clerk", digestOf("secret")).message, kThrottled);
        engine_.run(QString("INSERT INTO ZEM_SIGNIN (login, signed_at, outcome) VALUES ('%1', "
                            "'2026-12-20 09:00:00', 'unlocked')")
                        .arg(unlocked));
        if (!reopens) {
            QCOMPARE(call("clerk", digestOf("secret")).message, kThrottled);
            return;
        }
        QCOMPARE(call("clerk", digestOf("secret")).message, QString());
        for (int attempt = 1; attempt <= 5; ++attempt)
            QCOMPARE(call("clerk", digestOf("guess")).message, kWrongLogin);
        QCOMPARE(call("clerk", digestOf("secret")).message, kThrottled);
    }

    // Wrong attempts of another spelling of a login close that spelling, not the login.
    void theLimitCountsTheLoginExactly_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("other case") << "CLERK";
        QTest::newRow("a trailing blank") << "clerk ";
        QTest::newRow("a leading blank") << " clerk";
    }
    void theLimitCountsTheLoginExactly()
    {
        QFETCH(QString, spelling);
        for (int attempt = 1; attempt <= 5; ++attempt)
            QCOMPARE(call(spelling, digestOf("secret")).message, kWrongLogin);
        QCOMPARE(call(spelling, digestOf("secret")).message, kThrottled);
        QCOMPARE(call("clerk", digestOf("secret")).message, QString());
    }

    // The embedded engine sees no client address: the one the server saw stays NULL beside
    // the one the client claims, and a database made before the column records without it.
    void theAddressTheServerSawIsNull_data()
    {
        QTest::addColumn<bool>("column");
        QTest::newRow("with the column") << true;
        QTest::newRow("a database made before it") << false;
    }
    void theAddressTheServerSawIsNull()
    {
        // PostgreSQL sees the client's address (tst_serverrules_postgresql checks it).
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("PostgreSQL sees the client's address");
        QFETCH(bool, column);
        if (!column)
            engine_.run("ALTER TABLE ZEM_SIGNIN DROP COLUMN seen_address");
        QCOMPARE(call("clerk", digestOf("secret")).message, QString());
        QCOMPARE(engine_.rows("SELECT address, outcome FROM ZEM_SIGNIN"),
                 (QList<QVariantList>{{"127.0.0.1", "accepted"}}));
        if (column)
            QVERIFY(engine_.scalar("SELECT seen_address FROM ZEM_SIGNIN").isNull());
    }

    void cleanupTestCase() { setSqliteProcedureClock({}); }
};

ZEM_TEST_OVER_ENGINES_MAIN(TestGetUser)
#include "tst_getuser.moc"
