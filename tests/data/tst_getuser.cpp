// GET_USER on the embedded engine: how the server answers a sign-in, under the bootstrap
// login that may run nothing else.
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/SqliteProcedures.h"
#include "data/SqliteSecurity.h"

#include <QCryptographicHash>
#include <QtTest>
#include <memory>

namespace {

QString digestOf(const char* password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex().toUpper());
}

const QString kWrongLogin = QStringLiteral("Неверно ввели логин или пароль.");
const QString kThrottled =
    QStringLiteral("Слишком много неудачных попыток входа под этим логином: вход под ним закрыт "
                   "на 15 минут. Повторите позже или обратитесь к администратору.");

struct Answer {
    QString login, password;
    qint64 id = 0, change = 0;
    QString message;
    qint64 updateFlag = 0;
};

} // namespace

class TestGetUser : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SqliteFile> db_;
    QDateTime now_;

    Answer call(const QString& login, const QString& digest, const QVariant& newDigest = {},
                const QString& program = "ZEM 19")
    {
        Connection con;
        con.setFileFolder(db_->folder());
        con.setConnectionString(db_->connectionString() + ";User ID=zem_boot;Password=boot");
        con.open();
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
    void init()
    {
        now_ = QDateTime(QDate(2026, 12, 20), QTime(9, 0));
        setSqliteProcedureClock([this] { return now_; });
        db_ = std::make_unique<SqliteFile>(QStringList{});
        db_->runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
        db_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        db_->run({
            QString("INSERT INTO zem_login VALUES ('zem_boot', '%1', 'zem_bootstrap')")
                .arg(slowHash("boot")),
            QString("INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, refusal, db_login, "
                    "db_password) VALUES ('clerk', '%1', 100, NULL, 'zem_u1', 'pw~1'), "
                    "('asked', '%1', 10, NULL, 'zem_u2', 'x'), "
                    "('blocked', '%1', 100, 'Учётная запись заблокирована.', 'zem_u3', 'x')")
                .arg(slowHash(digestOf("secret"))),
        });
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
        const QString stored = "SELECT value FROM zem_setting WHERE name = 'unknown_login_hash'";
        QCOMPARE(call("clerk", digestOf("secret")).message, QString());
        QVERIFY(db_->scalar(stored).isNull());

        QCOMPARE(call("nobody", digestOf("secret")).message,
                 QString("Неверно ввели логин или пароль."));
        const QString hash = db_->scalar(stored).toString();
        const QString strength = slowHash("any").section('$', 0, 3);
        QCOMPARE(hash.section('$', 0, 3), strength);

        QCOMPARE(call("nobody", digestOf("secret")).message,
                 QString("Неверно ввели логин или пароль."));
        QCOMPARE(db_->scalar(stored).toString(), hash);
    }

    void aDamagedHashForUnknownLoginsStillRefuses()
    {
        db_->run({"INSERT INTO zem_setting VALUES ('unknown_login_hash', 'not a hash')"});
        QCOMPARE(call("nobody", "").message, QString("Неверно ввели логин или пароль."));
        QCOMPARE(call("clerk", digestOf("secret")).message, QString());
    }

    void handsOutTheScrambledDatabaseLogin()
    {
        const Answer a = call("clerk", digestOf("secret"));
        // Each character code lowered by 5: "zem_u1" and "pw~1".
        QCOMPARE(a.login, QString("u`hZp,"));
        QCOMPARE(a.password, QString("kry,"));
        QCOMPARE(a.id,
                 db_->scalar("SELECT id_login FROM ZEM_USERS WHERE login = 'clerk'").toLongLong());
    }

    void aPasswordChangeIsStored()
    {
        const Answer changed = call("asked", digestOf("secret"), digestOf("new-secret"));
        QCOMPARE(changed.message, QString());
        QCOMPARE(changed.change, 100LL);
        QCOMPARE(call("asked", digestOf("secret")).message,
                 QString("Неверно ввели логин или пароль."));
        QCOMPARE(call("asked", digestOf("new-secret")).message, QString());
        QVERIFY(!db_->scalar("SELECT pwd_hash FROM ZEM_USERS WHERE login = 'asked'")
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
        db_->run({"DELETE FROM ZEM_RELEASE"});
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
            now_ = now_.addSecs(60);
        }
        QCOMPARE(call(login, digestOf("guess")).message, kThrottled);
        if (login == "clerk") {
            const Answer right = call(login, digestOf("secret"));
            QCOMPARE(right.message, kThrottled);
            QVERIFY(right.login.isEmpty());
        }
        QCOMPARE(call("asked", digestOf("secret")).message, QString());
        // The first wrong attempt leaves the window 15 minutes after it was made.
        now_ = QDateTime(QDate(2026, 12, 20), QTime(9, 15, 1));
        if (login == "clerk")
            QCOMPARE(call(login, digestOf("secret")).id, 1LL);
        else
            QCOMPARE(call(login, digestOf("guess")).message, wrongAnswer);
    }

    // An attempt whose check never ended (its workstation died in it) counts as a wrong one.
    void anAttemptLeftInTheCheckCountsAsWrong()
    {
        for (int attempt = 1; attempt <= 4; ++attempt)
            QCOMPARE(call("clerk", digestOf("guess")).message, kWrongLogin);
        db_->run({"INSERT INTO ZEM_SIGNIN (login, signed_at, outcome) VALUES ('clerk', "
                  "'2026-12-20 09:00:00', 'checking')"});
        QCOMPARE(call("clerk", digestOf("secret")).message, kThrottled);
    }

    void everySignInIsRecorded()
    {
        call("clerk", digestOf("secret"));
        call("clerk", digestOf("guess"));
        call("clerk", digestOf("secret"), {}, "ZEM 18");
        QCOMPARE(db_->rows("SELECT login, signed_at, outcome, address, computer, program FROM "
                           "ZEM_SIGNIN ORDER BY id_signin"),
                 (QList<QVariantList>{
                     {"clerk", "2026-12-20 09:00:00", "accepted", "127.0.0.1", "DEAN-PC", "ZEM 19"},
                     {"clerk", "2026-12-20 09:00:00", "wrong", "127.0.0.1", "DEAN-PC", "ZEM 19"},
                     {"clerk", "2026-12-20 09:00:00", "update", "127.0.0.1", "DEAN-PC", "ZEM 18"},
                 }));
    }

    void aDatabaseWithoutTheRecordSignsInAsBefore()
    {
        db_->run({"DROP TABLE ZEM_SIGNIN"});
        for (int attempt = 1; attempt <= 6; ++attempt)
            QCOMPARE(call("clerk", digestOf("guess")).message, kWrongLogin);
        QCOMPARE(call("clerk", digestOf("secret")).id, 1LL);
    }

    void cleanupTestCase() { setSqliteProcedureClock({}); }
};

QTEST_GUILESS_MAIN(TestGetUser)
#include "tst_getuser.moc"
