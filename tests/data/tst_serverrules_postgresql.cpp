// The PostgreSQL scripts' own rules, tried as an attacker would try them: through libpq
// directly, not the program, as the bootstrap role of the settings file and as a clerk's own
// role, inside transactions rolled back and from several sessions at once. The server is the
// test's own, loaded with zem-admin's demo by zem-admin's loader: the clerks "clerk",
// "novice" (a change demanded), "asked" (a change asked for) and "blocked" (refused), each
// signing in with "<login>1", each clerk's role with the password "pw-<role>".
#include "PostgresDemo.h"
#include "PostgresServer.h"
#include "ServerAnswers.h"
#include "TestFolder.h"
#include "data/postgresql/PostgresClient.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <chrono>
#include <latch>
#include <libpq-fe.h>
#include <memory>
#include <thread>
#include <vector>

using namespace ServerAnswers;

namespace {

const QString kTemplate = QStringLiteral("rules_template");

const QString kBusy = QStringLiteral(
    "Вход не выполнен: под этим логином сейчас идёт другая проверка входа, которая не "
    "завершилась. Повторите вход через минуту; если так будет и дальше, сообщите "
    "администратору базы данных.");

// GET_USER as the program calls it: nine texts, six output parameters.
const QString kCall = QStringLiteral(
    "CALL get_user($1, $2, $3, $4, $5, $6, $7, $8, $9, NULL, NULL, NULL, NULL, NULL, NULL)");
// Its two steps, which the bootstrap role may run too.
const QString kAttempt = QStringLiteral("zem_signin_attempt($1, $2, $3, $4, $5, $6, $7, $8, $9)");

// What one statement came to: its rows (NULL as a null text), or its failure.
struct Answer {
    QString state;
    QString message;
    QList<QStringList> rows;
    bool failed() const { return !state.isEmpty(); }
    QString value(int row, int column) const { return rows.value(row).value(column); }
};

// A session of libpq's own, as any client opens one.
class Session {
public:
    Session(const PostgresServer& server, const QString& database, const QString& login,
            const QString& password)
    {
        requirePostgresClient();
        const QByteArray port = QByteArray::number(server.port());
        const QByteArray db = database.toUtf8(), user = login.toUtf8(), pw = password.toUtf8();
        const char* keys[] = {"host",     "port",    "dbname",          "user",
                              "password", "sslmode", "connect_timeout", nullptr};
        const char* values[] = {"127.0.0.1",    port.constData(), db.constData(), user.constData(),
                                pw.constData(), "verify-full",    "10",           nullptr};
        conn_ = PQconnectdbParams(keys, values, 0);
    }
    ~Session() { PQfinish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool connected() const { return PQstatus(conn_) == CONNECTION_OK; }
    QString error() const { return QString::fromUtf8(PQerrorMessage(conn_)); }

    Answer run(const QString& sql, const QStringList& parameters = {})
    {
        std::vector<QByteArray> texts;
        std::vector<const char*> values;
        for (const QString& p : parameters)
            texts.push_back(p.toUtf8());
        for (size_t i = 0; i < texts.size(); ++i)
            values.push_back(parameters[qsizetype(i)].isNull() ? nullptr : texts[i].constData());
        PGresult* r = PQexecParams(conn_, sql.toUtf8().constData(), int(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        Answer a;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(r); ++row) {
                QStringList columns;
                for (int c = 0; c < PQnfields(r); ++c)
                    columns << (PQgetisnull(r, row, c) ? QString()
                                                       : QString::fromUtf8(PQgetvalue(r, row, c)));
                a.rows << columns;
            }
        } else if (status != PGRES_COMMAND_OK) {
            a.state = QString::fromLatin1(PQresultErrorField(r, PG_DIAG_SQLSTATE));
            a.message = QString::fromUtf8(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
            if (a.state.isEmpty())
                a.state = QStringLiteral("?");
        }
        PQclear(r);
        return a;
    }

private:
    PGconn* conn_ = nullptr;
};

// What the scrambled role and password of GET_USER's answer are (the client's ShiftUp).
QString unscrambled(const QString& text)
{
    QString plain;
    for (const QChar c : text)
        plain += QChar((c.unicode() + 5) % 256);
    return plain;
}

} // namespace

class TestServerRulesPostgresql : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<PostgresServer> server_;
    TestFolder folder_;
    QString database_;
    int databases_ = 0;
    QString release_;

    std::unique_ptr<Session> session(const QString& login, const QString& password)
    {
        return std::make_unique<Session>(*server_, database_, login, password);
    }
    std::unique_ptr<Session> asBootstrap()
    {
        return session(PostgresDemo::kBootstrapLogin, PostgresDemo::kBootstrapPassword);
    }
    QString roleOf(const QString& login)
    {
        return owner(QStringLiteral("SELECT db_login FROM zem_users WHERE login = '%1'").arg(login))
            .toString();
    }
    // A clerk's own role, with the password the loader gave it.
    std::unique_ptr<Session> asClerk(const QString& login = QStringLiteral("clerk"))
    {
        const QString role = roleOf(login);
        return session(role, "pw-" + role);
    }
    QVariant owner(const QString& sql) { return server_->scalar(database_, sql); }
    void asOwner(const QString& sql) { server_->run(database_, {sql}); }

    // The digest the client sends for a password: MD5 of its bytes in code page 1251.
    QString digest(const QString& password)
    {
        return owner(QStringLiteral("SELECT upper(md5(convert_to('%1', 'WIN1251')))")
                         .arg(QString(password).replace('\'', "''")))
            .toString();
    }
    QStringList parameters(const QString& login, const QString& password,
                           const QString& newDigest = QString())
    {
        return {login, digest(password), newDigest, release_, "10.0.0.5", "DEAN-PC", login, "0",
                "4"};
    }
    int attempts(const QString& login, const QString& outcome = QString())
    {
        return owner(QStringLiteral("SELECT count(*) FROM zem_signin WHERE login = '%1'%2")
                         .arg(login, outcome.isEmpty()
                                         ? QString()
                                         : QStringLiteral(" AND outcome = '%1'").arg(outcome)))
            .toInt();
    }
    void wrongAttempts(const QString& login, int count, const QString& timeZone = QString())
    {
        auto s = asBootstrap();
        if (!timeZone.isEmpty())
            s->run(QStringLiteral("SET TimeZone = '%1'").arg(timeZone));
        for (int i = 0; i < count; ++i)
            QCOMPARE(s->run(kCall, parameters(login, "Неверный-1")).value(0, 4), kWrongLogin);
    }

private slots:
    void initTestCase()
    {
        if (!PostgresServer::available())
            QSKIP("PostgreSQL 15 is not installed (scripts/setup-debian installs it)");
        const QString demo = folder_.file("zem-demo.db");
        QProcess admin;
        admin.start(ZEM_ADMIN_PATH,
                    {"demo-db", demo, "--bootstrap-login", PostgresDemo::kBootstrapLogin,
                     "--bootstrap-password", PostgresDemo::kBootstrapPassword});
        QVERIFY(admin.waitForFinished(60000));
        QCOMPARE(admin.exitCode(), 0);
        server_ = std::make_unique<PostgresServer>();
        server_->createDatabase(kTemplate);
        PostgresDemo::load(*server_, kTemplate, demo);
        release_ = server_->scalar(kTemplate, "SELECT current_release FROM zem_release").toString();
    }
    void cleanupTestCase() { server_.reset(); }
    void init()
    {
        database_ = QStringLiteral("rules_%1").arg(++databases_);
        server_->createDatabase(database_, kTemplate);
    }
    void cleanup()
    {
        if (server_)
            server_->dropDatabase(database_);
    }

    // The attempt is committed before its answer can be read, and no statement that fails,
    // nor a transaction rolled back, carries an answer out with the attempt undone. Each row
    // runs as the bootstrap role with a wrong password; ":ticket" and ":token" stand for the
    // last ticket the attempt handed out, ":release" for the current release.
    void attemptIsRecordedBeforeItIsAnswered_data()
    {
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<int>("recorded");
        const QString steps = QStringLiteral("SELECT a.* FROM %1 AS t, "
                                             "zem_signin_answer(t.ticket, t.token) AS a")
                                  .arg(kAttempt);
        const QString answer = QStringLiteral("SELECT * FROM zem_signin_answer(:ticket, ':token')");
        const QString doBlock = QStringLiteral(
            "DO $$ DECLARE l text; p text; i int; c int; m text; u int; BEGIN CALL "
            "get_user('clerk', 'WRONG', NULL, ':release', '1', 'PC', 'clerk', '0', '4', l, p, "
            "i, c, m, u); RAISE EXCEPTION '%', m; END $$");
        QTest::newRow("call rolled back") << QStringList{"BEGIN", kCall, "ROLLBACK"} << 0;
        QTest::newRow("steps rolled back") << QStringList{"BEGIN", steps, "ROLLBACK"} << 0;
        QTest::newRow("answer after the attempt's rollback")
            << QStringList{"BEGIN", "SELECT * FROM " + kAttempt, "ROLLBACK", answer} << 0;
        QTest::newRow("answer in a savepoint's transaction")
            << QStringList{"BEGIN",
                           "SAVEPOINT s",
                           "SELECT * FROM " + kAttempt,
                           "RELEASE SAVEPOINT s",
                           answer,
                           "COMMIT"}
            << 0;
        QTest::newRow("call cast to a number")
            << QStringList{"SELECT (SELECT message FROM get_user($1, $2, $3, $4, $5, $6, $7, $8, "
                           "$9))::int"}
            << 0;
        QTest::newRow("steps cast to a number")
            << QStringList{"SELECT (SELECT a.message FROM " + kAttempt +
                           " AS t, zem_signin_answer(t.ticket, t.token) AS a)::int"}
            << 0;
        QTest::newRow("call in a block inside a transaction")
            << QStringList{"BEGIN", doBlock, "ROLLBACK"} << 0;
        // The failure carries the answer out, but only after the attempt was committed.
        QTest::newRow("call in a block that fails after it") << QStringList{doBlock} << 1;
        QTest::newRow("steps each committed")
            << QStringList{"SELECT * FROM " + kAttempt, answer} << 1;
        QTest::newRow("call") << QStringList{kCall} << 1;
    }
    void attemptIsRecordedBeforeItIsAnswered()
    {
        QFETCH(QStringList, statements);
        QFETCH(int, recorded);
        auto s = asBootstrap();
        QStringList ticket{"0", "00000000-0000-0000-0000-000000000000"};
        bool answered = false;
        for (QString sql : statements) {
            sql.replace(":ticket", ticket[0]).replace(":token", ticket[1]);
            sql.replace(":release", release_);
            const Answer a =
                s->run(sql, sql.contains("$9") ? parameters("clerk", "Неверный-1") : QStringList());
            if (sql.contains("zem_signin_attempt") && !a.failed() && !a.rows.isEmpty())
                ticket = a.rows[0];
            answered = answered || a.message.contains(kWrongLogin) || a.value(0, 4) == kWrongLogin;
        }
        QCOMPARE(attempts("clerk"), recorded);
        QCOMPARE(answered, recorded > 0);
        // Whatever was tried, the right password signs in.
        QCOMPARE(asBootstrap()->run(kCall, parameters("clerk", "clerk1")).value(0, 4), QString());
    }

    // Wrong passwords sent at once from four sessions, five each, in any isolation level, by
    // the call or by its two steps: no more than five of them are checked.
    void burstOfWrongPasswords_data()
    {
        QTest::addColumn<QString>("isolation");
        QTest::addColumn<bool>("steps");
        QTest::newRow("read committed") << "read committed" << false;
        QTest::newRow("repeatable read") << "repeatable read" << false;
        QTest::newRow("serializable") << "serializable" << false;
        QTest::newRow("steps in repeatable read") << "repeatable read" << true;
        QTest::newRow("steps in serializable") << "serializable" << true;
    }
    void burstOfWrongPasswords()
    {
        QFETCH(QString, isolation);
        QFETCH(bool, steps);
        constexpr int kSessions = 4, kEach = 5;
        std::vector<std::unique_ptr<Session>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            sessions.push_back(asBootstrap());
            sessions.back()->run(
                QStringLiteral("SET default_transaction_isolation = '%1'").arg(isolation));
        }
        const QStringList wrong = parameters("clerk", "Неверный-1");
        std::latch start(kSessions);
        std::vector<QStringList> messages(kSessions);
        std::vector<std::thread> threads;
        for (int i = 0; i < kSessions; ++i)
            threads.emplace_back([&, i] {
                Session& s = *sessions[size_t(i)];
                start.arrive_and_wait();
                for (int n = 0; n < kEach; ++n) {
                    Answer a;
                    if (steps) {
                        a = s.run("SELECT * FROM " + kAttempt, wrong);
                        if (!a.failed())
                            a = s.run("SELECT * FROM zem_signin_answer($1, $2)", a.rows[0]);
                    } else {
                        a = s.run(kCall, wrong);
                    }
                    messages[size_t(i)] << (a.failed() ? a.message : a.value(0, 4));
                }
            });
        for (std::thread& t : threads)
            t.join();
        int checked = 0, closed = 0;
        for (const QStringList& m : messages) {
            checked += int(m.count(kWrongLogin));
            closed += int(m.count(kThrottled));
        }
        QVERIFY2(checked <= 5, qPrintable(QString::number(checked)));
        QVERIFY(attempts("clerk", "wrong") <= 5);
        if (!steps) {
            // The call counts in read committed whatever the session asked for: none fails.
            QCOMPARE(checked, 5);
            QCOMPARE(closed, kSessions * kEach - 5);
            QCOMPARE(asBootstrap()->run(kCall, parameters("clerk", "clerk1")).value(0, 4),
                     kThrottled);
        }
    }

    // The limit counts by the server's clock, whatever TimeZone a session sets: five wrong
    // attempts from one session, then the right password from another after `minutes` by the
    // owner's clock.
    void clockIsTheServers_data()
    {
        QTest::addColumn<QString>("wrongZone");
        QTest::addColumn<QString>("laterZone");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("message");
        QTest::newRow("a zone ahead does not reopen a closed login") << ""
                                                                     << "UTC-1" << 0 << kThrottled;
        QTest::newRow("wrong attempts from a zone behind count") << "UTC+12"
                                                                 << "" << 0 << kThrottled;
        QTest::newRow("wrong attempts from far ahead do not close a login for days")
            << "UTC-160"
            << "" << 16 << "";
    }
    void clockIsTheServers()
    {
        QFETCH(QString, wrongZone);
        QFETCH(QString, laterZone);
        QFETCH(int, minutes);
        QFETCH(QString, message);
        wrongAttempts("clerk", 5, wrongZone);
        QCOMPARE(owner("SELECT bool_and(abs(extract(epoch FROM signed_at - now())) < 120) FROM "
                       "zem_signin")
                     .toBool(),
                 true);
        if (minutes > 0)
            asOwner(QStringLiteral("CREATE OR REPLACE FUNCTION zem_now() RETURNS timestamptz "
                                   "LANGUAGE sql STABLE AS $$ SELECT statement_timestamp() + "
                                   "interval '%1 minutes' $$")
                        .arg(minutes));
        auto later = asBootstrap();
        if (!laterZone.isEmpty())
            later->run(QStringLiteral("SET TimeZone = '%1'").arg(laterZone));
        QCOMPARE(later->run(kCall, parameters("clerk", "clerk1")).value(0, 4), message);
    }

    // The history of a grade change and its audit row keep the server's time, whatever the
    // clerk's session sets and sends.
    void historyAndAuditKeepTheServersTime()
    {
        auto clerk = asClerk();
        QVERIFY(!clerk->run("SET TimeZone = 'UTC-160'").failed());
        QVERIFY(!clerk->run("BEGIN").failed());
        QVERIFY(!clerk->run("UPDATE mark_mag SET p35 = 'x' WHERE id_mark_mag = 101").failed());
        QVERIFY(!clerk
                     ->run("INSERT INTO zem_log (\"table\", row_id, descr, zem_user, comp) "
                           "VALUES ('mark_mag', 101, 'x', 'clerk', 'PC')")
                     .failed());
        QCOMPARE(clerk
                     ->run("INSERT INTO zem_log (\"table\", row_id, descr, log_time) VALUES "
                           "('mark_mag', 101, 'x', '2000-01-01')")
                     .state,
                 QString("42501"));
        QVERIFY(!clerk->run("ROLLBACK").failed());
        QVERIFY(!clerk->run("UPDATE mark_mag SET p35 = 'x' WHERE id_mark_mag = 101").failed());
        QVERIFY(!clerk
                     ->run("INSERT INTO zem_log (\"table\", row_id, descr, zem_user, comp) "
                           "VALUES ('mark_mag', 101, 'x', 'clerk', 'PC')")
                     .failed());
        QCOMPARE(owner("SELECT abs(extract(epoch FROM changed_at - now())) < 120 FROM "
                       "mark_mag_history")
                     .toBool(),
                 true);
        QCOMPARE(
            owner("SELECT abs(extract(epoch FROM log_time - now())) < 120 FROM zem_log").toBool(),
            true);
        QCOMPARE(owner("SELECT db_login FROM zem_log").toString(), roleOf("clerk"));
    }

    // The attempts of one login wait for each other at a row no client may lock; whatever a
    // client holds, the sign-in goes on at once, recorded. Only an attempt in progress holds
    // its login: one that the bootstrap role leaves open in its transaction holds it until
    // that transaction ends, and the sign-in it holds up is answered and recorded as such.
    void signInIsHeldByNoClient_data()
    {
        QTest::addColumn<bool>("bootstrap");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("clerk's advisory lock")
            << false << "SELECT pg_advisory_lock(1019, hashtext('clerk'))"
            << ""
            << "accepted";
        QTest::newRow("bootstrap's advisory lock")
            << true << "SELECT pg_advisory_xact_lock(1019, hashtext('clerk'))"
            << ""
            << "accepted";
        QTest::newRow("clerk locks the gate") << false << "SELECT * FROM zem_signin_gate FOR UPDATE"
                                              << ""
                                              << "accepted";
        QTest::newRow("bootstrap locks the gate") << true << "LOCK TABLE zem_signin_gate"
                                                  << ""
                                                  << "accepted";
        QTest::newRow("bootstrap leaves an attempt open")
            << true
            << "SELECT * FROM zem_signin_attempt('clerk', 'WRONG', NULL, NULL, NULL, NULL, NULL, "
               "NULL, NULL)"
            << kBusy << "busy";
    }
    void signInIsHeldByNoClient()
    {
        QFETCH(bool, bootstrap);
        QFETCH(QString, sql);
        QFETCH(QString, message);
        QFETCH(QString, outcome);
        auto holder = bootstrap ? asBootstrap() : asClerk();
        QVERIFY(!holder->run("BEGIN").failed());
        holder->run(sql);
        const auto started = std::chrono::steady_clock::now();
        const Answer a = asBootstrap()->run(kCall, parameters("clerk", "clerk1"));
        const auto waited = std::chrono::steady_clock::now() - started;
        QVERIFY2(!a.failed(), qPrintable(a.message));
        QCOMPARE(a.value(0, 4), message);
        QVERIFY(waited < std::chrono::seconds(5));
        QCOMPARE(attempts("clerk", outcome), 1);
        holder->run("ROLLBACK");
        QCOMPARE(attempts("clerk"), 1);
    }

    // A change demanded (column 3 below 0) hands out no role until the change call; a change
    // call's new digest must be 32 upper-case hexadecimal digits and not the old one.
    void demandedChange_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("newDigest");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("role");
        QTest::addColumn<bool>("changed");
        const QString good = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
        QTest::newRow("demanded, no change") << "novice" << QString() << "" << false << false;
        QTest::newRow("demanded, empty change") << "novice"
                                                << ""
                                                << "" << false << false;
        QTest::newRow("demanded, changed") << "novice" << good << "" << true << true;
        QTest::newRow("not hexadecimal") << "novice"
                                         << "x" << kBadNewDigest << false << false;
        QTest::newRow("lower case")
            << "novice" << good.toLower() << kBadNewDigest << false << false;
        QTest::newRow("one digit more")
            << "novice" << good + "0" << kBadNewDigest << false << false;
        QTest::newRow("the old one") << "novice"
                                     << "=" << kSamePassword << false << false;
        QTest::newRow("asked for, no change") << "asked" << QString() << "" << true << false;
        QTest::newRow("none asked for") << "clerk" << QString() << "" << true << false;
    }
    void demandedChange()
    {
        QFETCH(QString, login);
        QFETCH(QString, newDigest);
        QFETCH(QString, message);
        QFETCH(bool, role);
        QFETCH(bool, changed);
        if (newDigest == "=")
            newDigest = digest(login + "1");
        const QString hash =
            owner(QStringLiteral("SELECT pwd_hash FROM zem_users WHERE login = '%1'").arg(login))
                .toString();
        const Answer a = asBootstrap()->run(kCall, parameters(login, login + "1", newDigest));
        QVERIFY2(!a.failed(), qPrintable(a.message));
        QCOMPARE(a.value(0, 4), message);
        QCOMPARE(!a.value(0, 0).isEmpty(), role);
        QCOMPARE(!a.value(0, 1).isEmpty(), role);
        QCOMPARE(owner(QStringLiteral("SELECT pwd_hash <> '%1' FROM zem_users WHERE login = '%2'")
                           .arg(hash, login))
                     .toBool(),
                 changed);
        QCOMPARE(attempts(login, message.isEmpty() ? "accepted" : "refused"), 1);
        if (role) {
            Session s(*server_, database_, unscrambled(a.value(0, 0)), unscrambled(a.value(0, 1)));
            QVERIFY2(s.connected(), qPrintable(s.error()));
        }
    }

    // A clerk's refusal closes the clerk's role, in the same transaction; clearing it opens
    // the role again.
    void refusalClosesTheRole_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<bool>("connects");
        QTest::newRow("blocked by the demo") << "blocked" << QStringList() << false;
        QTest::newRow("refusal set")
            << "clerk" << QStringList{"UPDATE zem_users SET refusal = 'Нет' WHERE login = 'clerk'"}
            << false;
        QTest::newRow("refusal of blanks")
            << "clerk" << QStringList{"UPDATE zem_users SET refusal = ' ' WHERE login = 'clerk'"}
            << false;
        QTest::newRow("refusal set and rolled back")
            << "clerk"
            << QStringList{"BEGIN", "UPDATE zem_users SET refusal = 'Нет' WHERE login = 'clerk'",
                           "ROLLBACK"}
            << true;
        QTest::newRow("refusal cleared")
            << "blocked"
            << QStringList{"UPDATE zem_users SET refusal = NULL WHERE login = 'blocked'"} << true;
        QTest::newRow("refusal emptied")
            << "blocked" << QStringList{"UPDATE zem_users SET refusal = '' WHERE login = 'blocked'"}
            << true;
    }
    void refusalClosesTheRole()
    {
        QFETCH(QString, login);
        QFETCH(QStringList, statements);
        QFETCH(bool, connects);
        server_->run(database_, statements);
        auto s = asClerk(login);
        QVERIFY2(s->connected() == connects, qPrintable(s->error()));
        if (!connects)
            QVERIFY2(s->error().contains("not permitted to log in"), qPrintable(s->error()));
    }

    // A password change gives the clerk's role a new secret in the same transaction: the old
    // one no longer opens it, the new one, which GET_USER hands out, does.
    void passwordChangeRotatesTheSecret_data()
    {
        QTest::addColumn<bool>("byCall");
        QTest::newRow("the change call") << true;
        QTest::newRow("the owner's update") << false;
    }
    void passwordChangeRotatesTheSecret()
    {
        QFETCH(bool, byCall);
        const QString role = roleOf("novice");
        const QString newDigest = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
        QString handedOut;
        if (byCall) {
            const Answer a = asBootstrap()->run(kCall, parameters("novice", "novice1", newDigest));
            QCOMPARE(a.value(0, 4), QString());
            handedOut = unscrambled(a.value(0, 1));
        } else {
            asOwner(QStringLiteral("UPDATE zem_users SET pwd_hash = zem_password_hash('%1', "
                                   "zem_salt(), 5000) WHERE login = 'novice'")
                        .arg(newDigest));
            const Answer a = asBootstrap()->run(kCall, parameters("novice", "novice1"));
            QCOMPARE(a.value(0, 4), kWrongLogin);
        }
        const QString secret =
            owner("SELECT db_password FROM zem_users WHERE login = 'novice'").toString();
        QVERIFY2(QRegularExpression("^[A-Za-z0-9]{24}$").match(secret).hasMatch(),
                 qPrintable(secret));
        if (byCall)
            QCOMPARE(handedOut, secret);
        Session old(*server_, database_, role, "pw-" + role);
        QVERIFY(!old.connected());
        QVERIFY2(old.error().contains("password authentication failed"), qPrintable(old.error()));
        Session fresh(*server_, database_, role, secret);
        QVERIFY2(fresh.connected(), qPrintable(fresh.error()));
    }

    // A clerk's own role reads and changes only grade records of sheets that mm_user pairs
    // with it (the demo's clerks may register every sheet but 108), whatever the statement
    // touches besides; the owner any.
    void rightsPerRecord_data()
    {
        QTest::addColumn<bool>("asOwner");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("changed");
        QTest::newRow("read without the right")
            << false << "SELECT * FROM get_mark_mag(108)" << kReadWithoutRight << 0 << 0;
        QTest::newRow("read a record nobody has")
            << false << "SELECT * FROM get_mark_mag(999)" << kReadWithoutRight << 0 << 0;
        QTest::newRow("read with the right") << false << "SELECT * FROM get_mark_mag(101)"
                                             << "" << 1 << 0;
        QTest::newRow("read no record") << false << "SELECT * FROM get_mark_mag(NULL)"
                                        << "" << 0 << 0;
        QTest::newRow("change without the right")
            << false << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = 108"
            << kUpdateWithoutRight << 0 << 0;
        QTest::newRow("change every record")
            << false << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag > 0"
            << kUpdateWithoutRight << 0 << 0;
        QTest::newRow("change with the right")
            << false << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = 101"
            << "" << 0 << 1;
        QTest::newRow("owner reads any record") << true << "SELECT * FROM get_mark_mag(108)"
                                                << "" << 1 << 0;
        QTest::newRow("owner changes any record")
            << true << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = 108"
            << "" << 0 << 1;
    }
    void rightsPerRecord()
    {
        QFETCH(bool, asOwner);
        QFETCH(QString, sql);
        QFETCH(QString, refusal);
        QFETCH(int, rows);
        QFETCH(int, changed);
        auto s = asOwner ? session(PostgresServer::kSuperuserLogin, server_->superuserPassword())
                         : asClerk();
        QVERIFY(!s->run("BEGIN").failed());
        const Answer a = s->run(sql);
        QCOMPARE(a.state, refusal.isEmpty() ? QString() : QString("42501"));
        QCOMPARE(a.message, refusal);
        QCOMPARE(int(a.rows.size()), rows);
        // A refused statement aborted the transaction: its commit writes nothing.
        QVERIFY(!s->run("COMMIT").failed());
        QCOMPARE(owner("SELECT count(*) FROM mark_mag_history").toInt(), changed);
    }

    // The row's version that the desk's save is found by: the server raises it with every
    // change, whoever changes the row and whatever the statement sets; a clerk's role reads it
    // and the key, nothing else of the row, and cannot set it. The history leaves it out.
    void everyChangeGivesTheRowANewVersion()
    {
        const auto version = [this] {
            return owner("SELECT zem_version FROM mark_mag WHERE id_mark_mag = 101").toLongLong();
        };
        const qint64 read = version();
        auto clerk = asClerk();
        QCOMPARE(clerk->run("SELECT zem_version FROM mark_mag WHERE id_mark_mag = 101").value(0, 0),
                 QString::number(read));
        QCOMPARE(clerk->run("SELECT id_estimation FROM mark_mag WHERE id_mark_mag = 101").state,
                 QString("42501"));
        QCOMPARE(clerk->run("UPDATE mark_mag SET zem_version = 0 WHERE id_mark_mag = 101").state,
                 QString("42501"));

        // The desk's save as another workstation makes it, then as this one would: found by
        // the version read, the second finds no row.
        const QString save = "UPDATE mark_mag SET id_estimation = %1 WHERE id_mark_mag = 101 "
                             "AND zem_version = $1";
        QCOMPARE(clerk->run(save.arg(2), {QString::number(read)}).state, QString());
        QVERIFY(version() > read);
        auto other = asClerk();
        QVERIFY(!other->run("BEGIN").failed());
        QCOMPARE(other->run(save.arg(3) + " RETURNING 1", {QString::number(read)}).rows.size(), 0);
        QVERIFY(!other->run("ROLLBACK").failed());
        QCOMPARE(owner("SELECT id_estimation FROM mark_mag WHERE id_mark_mag = 101").toInt(), 2);

        // The owner setting the version itself gets a new one all the same.
        const qint64 before = version();
        server_->run(database_, {QString("UPDATE mark_mag SET dop = 1, zem_version = %1 WHERE "
                                         "id_mark_mag = 101")
                                     .arg(before)});
        QVERIFY(version() > before);
        QCOMPARE(owner("SELECT count(*) FROM mark_mag_history WHERE (old_values::text || "
                       "new_values::text) LIKE '%zem_version%'")
                     .toInt(),
                 0);
        QCOMPARE(owner("SELECT count(*) FROM mark_mag_history").toInt(), 2);
    }

    // Every role that logs in carries the server's limits, whatever its client sets itself.
    void rolesCarryTheLimits_data()
    {
        QTest::addColumn<QString>("login");
        QTest::newRow("bootstrap") << QString(PostgresDemo::kBootstrapLogin);
        QTest::newRow("a clerk's role") << "clerk";
        QTest::newRow("a clerk added by the script") << "ivanova";
    }
    void rolesCarryTheLimits()
    {
        QFETCH(QString, login);
        std::unique_ptr<Session> s;
        if (login == PostgresDemo::kBootstrapLogin) {
            s = asBootstrap();
        } else {
            if (login == "ivanova")
                server_->runScript(database_,
                                   QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/04-add-clerk.sql"),
                                   {"ClerkLogin=ivanova", "ClerkPassword=Секрет-1",
                                    "ClerkDbLogin=zem_ivanova", "ClerkDbPassword=ivanova-db"});
            s = session(roleOf(login), login == "ivanova" ? "ivanova-db" : "pw-" + roleOf(login));
        }
        QVERIFY2(s->connected(), qPrintable(s->error()));
        QCOMPARE(s->run("SHOW statement_timeout").value(0, 0), QString("7s"));
        QCOMPARE(s->run("SHOW lock_timeout").value(0, 0), QString("5s"));
        QCOMPARE(s->run("SHOW idle_in_transaction_session_timeout").value(0, 0), QString("30s"));
    }

    // The administrator lifts a lock-out with a row "unlocked": the wrong attempts before it
    // no longer count, those after it do. Nobody else may write one.
    void unlockLiftsTheLockOut()
    {
        wrongAttempts("clerk", 5);
        QCOMPARE(asBootstrap()->run(kCall, parameters("clerk", "clerk1")).value(0, 4), kThrottled);
        for (const bool bootstrap : {true, false})
            QCOMPARE((bootstrap ? asBootstrap() : asClerk())
                         ->run("SELECT zem_unlock_login('clerk')")
                         .state,
                     QString("42501"));
        QVERIFY(owner("SELECT zem_unlock_login('clerk')").toInt() > 0);
        QCOMPARE(asBootstrap()->run(kCall, parameters("clerk", "clerk1")).value(0, 4), QString());
        wrongAttempts("clerk", 5);
        QCOMPARE(asBootstrap()->run(kCall, parameters("clerk", "clerk1")).value(0, 4), kThrottled);
        // The address the client claims, beside the one the server saw.
        const QList<QVariantList> last = server_->rows(
            database_, "SELECT address, seen_address FROM zem_signin ORDER BY id_signin DESC "
                       "LIMIT 1");
        QCOMPARE(last[0][0].toString(), QString("10.0.0.5"));
        QCOMPARE(last[0][1].toString(), QString("127.0.0.1"));
    }

    // A login is matched exactly, letter case and blanks included, in the lookup and in the
    // limit's count.
    void loginIsExact_data()
    {
        QTest::addColumn<QString>("login");
        QTest::newRow("upper case") << "CLERK";
        QTest::newRow("trailing blank") << "clerk ";
        QTest::newRow("leading blank") << " clerk";
    }
    void loginIsExact()
    {
        QFETCH(QString, login);
        auto s = asBootstrap();
        for (int i = 0; i < 5; ++i)
            QCOMPARE(s->run(kCall, parameters(login, "clerk1")).value(0, 4), kWrongLogin);
        QCOMPARE(s->run(kCall, parameters(login, "clerk1")).value(0, 4), kThrottled);
        QCOMPARE(s->run(kCall, parameters("clerk", "clerk1")).value(0, 4), QString());
    }

    // The password check of SQL Server's ZEM_PASSWORD_HASH and of this server run one scheme, so
    // a hash made on either is checked on the other: the vector that the T-SQL's contract test
    // computes from its text (tests/schema/mssql-contracts.test.js), the digest the client
    // sends for "novice1".
    void passwordHashMatchesTheSharedVector()
    {
        const QString digest = QStringLiteral("E411BED8582E12710FAF2C6886730DAE");
        const QString stored =
            QStringLiteral("$sha256$5000$000102030405060708090A0B0C0D0E0F$"
                           "0CC707A07CD8FFA1D33C6A13B8C6F0BF211D3DC4B5F7A1D090470CB58763D9CC");
        QCOMPARE(this->digest("novice1"), digest);
        QCOMPARE(owner(QStringLiteral("SELECT zem_password_hash('%1', "
                                      "'\\x000102030405060708090a0b0c0d0e0f'::bytea, 5000)")
                           .arg(digest))
                     .toString(),
                 stored);
        QVERIFY(owner(QStringLiteral("SELECT zem_password_matches('%1', '%2')")
                          .arg(digest.toLower(), stored))
                    .toBool());
    }

    // The DBA's queries list a grade change whose fields the audit sentences of its transaction
    // do not each describe, and every sentence that describes no change the server saw: a
    // made-up audit row beside a direct change covers nothing. Each row is one transaction of
    // the clerk's own role on record 101 (the mark 4, no comment and no date before it).
    void unauditedChangesAndSentences_data()
    {
        QTest::addColumn<QString>("update");
        QTest::addColumn<QStringList>("sentences");
        QTest::addColumn<bool>("changeListed");
        QTest::addColumn<int>("sentencesListed");
        const QString both = QStringLiteral("SET id_estimation = 2, p35 = 'Ж-1'");
        const QString mark =
            QStringLiteral("Поле \"id_estimation\" изменило значение \"4\" на \"2\".");
        const QString comment =
            QStringLiteral("Поле \"p35\" изменило значение \"NULL\" на \"Ж-1\".");
        QTest::newRow("each field described") << both << QStringList{mark, comment} << false << 0;
        QTest::newRow("a made-up sentence")
            << both << QStringList{"Исправлена опечатка"} << true << 1;
        QTest::newRow("a field undescribed") << both << QStringList{mark} << true << 0;
        QTest::newRow("another old value")
            << both
            << QStringList{QStringLiteral(
                               "Поле \"id_estimation\" изменило значение \"5\" на \"2\"."),
                           comment}
            << true << 1;
        QTest::newRow("a sentence without a change") << "" << QStringList{comment} << false << 1;
        QTest::newRow("a number by its value")
            << "SET id_estimation = 2"
            << QStringList{QStringLiteral(
                   "Поле \"id_estimation\" изменило значение \"04\" на \"2\".")}
            << false << 0;
        QTest::newRow("a date in short form")
            << "SET p36 = '2026-03-02'"
            << QStringList{QStringLiteral(
                   "Поле \"p36\" изменило значение \"NULL\" на \"2.3.2026\".")}
            << false << 0;
        QTest::newRow("a date that is none")
            << "SET p36 = '2026-03-02'"
            << QStringList{QStringLiteral(
                   "Поле \"p36\" изменило значение \"NULL\" на \"31.02.2026\".")}
            << true << 1;
    }
    void unauditedChangesAndSentences()
    {
        QFETCH(QString, update);
        QFETCH(QStringList, sentences);
        QFETCH(bool, changeListed);
        QFETCH(int, sentencesListed);
        server_->run(database_, {"UPDATE mark_mag SET id_estimation = 4, p35 = NULL, p36 = NULL "
                                 "WHERE id_mark_mag = 101",
                                 "DELETE FROM mark_mag_history"});
        auto clerk = asClerk();
        QVERIFY(!clerk->run("BEGIN").failed());
        if (!update.isEmpty())
            QCOMPARE(clerk->run("UPDATE mark_mag " + update + " WHERE id_mark_mag = 101").state,
                     QString());
        for (const QString& sentence : sentences)
            QCOMPARE(clerk
                         ->run("INSERT INTO zem_log (\"table\", row_id, descr, zem_user, comp) "
                               "VALUES ('mark_mag', 101, $1, 'clerk', 'PC')",
                               {sentence})
                         .state,
                     QString());
        QVERIFY(!clerk->run("COMMIT").failed());
        // No sheet's story: what is shown is the unaudited changes and sentences alone.
        const QString shown = server_->runScript(
            database_, QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/history-queries.sql"),
            {"Sheet=0", "Since="});
        QVERIFY2(shown.contains(" -> ") == changeListed, qPrintable(shown));
        QCOMPARE(int(shown.count("(" + roleOf("clerk") + ")")), sentencesListed);
    }

    // The upgrade script runs on a database of this release too, and every rule still holds.
    void upgradeRunsAgain()
    {
        server_->runScript(database_, QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/06-upgrade.sql"));
        const Answer a = asBootstrap()->run(kCall, parameters("clerk", "clerk1"));
        QCOMPARE(a.value(0, 4), QString());
        QCOMPARE(unscrambled(a.value(0, 1)), "pw-" + roleOf("clerk"));
        QVERIFY(!asClerk("blocked")->connected());
        QCOMPARE(asClerk()->run("SELECT * FROM get_mark_mag(108)").message, kReadWithoutRight);
        QCOMPARE(asBootstrap()->run("SELECT * FROM zem_signin_gate").state, QString("42501"));
    }
};

QTEST_GUILESS_MAIN(TestServerRulesPostgresql)
#include "tst_serverrules_postgresql.moc"
