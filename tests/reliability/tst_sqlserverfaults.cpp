// The connection to SQL Server failing, against a stand-in server on 127.0.0.1 that FreeTDS
// signs in to: a server whose port is closed, one that takes the connection and drops it at
// once, one that goes down in the middle of the session and comes back, and one that stops
// answering, as behind a cut network. Each time the clerk must be told something to act on
// without a long wait, and once the server is back the next action must work on the same
// connection.
#include "ChildProcesses.h"
#include "DeskDatabase.h"
#include "ShownError.h"
#include "TdsStandIn.h"
#include "TdsTls.h"
#include "TestFolder.h"
#include "data/Connection.h"
#include "data/Error.h"
#include "data/odbc/OdbcEngine.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>
#include <atomic>
#include <functional>
#include <thread>

using State = TdsStandIn::State;

Q_DECLARE_METATYPE(TdsStandIn::State)
Q_DECLARE_METATYPE(DatabaseError::Cause)

namespace {

// A statement that the stand-in answers, as the sign-in runs it.
const QString kStatement = QStringLiteral("SET DATEFORMAT dmy");
// A refused or dropped connection is known at once; nothing should wait for the login timeout.
constexpr qint64 kPromptMs = OdbcEngine::kLoginTimeoutSeconds * 1000 / 2;

// What a message must name for a clerk or an administrator to act on a lost server.
bool namesTheConnection(const QString& message)
{
    static const QRegularExpression cause(
        QStringLiteral(
            "connect|communication link|network|unavailable|does not exist|timeout|timed out|"
            "связь с базой данных|подключиться"),
        QRegularExpression::CaseInsensitiveOption);
    return message.contains(cause);
}

// A statement should not wait longer on a server that has gone silent than the sign-in waits
// for one to answer.
constexpr int kSilenceMs = OdbcEngine::kLoginTimeoutSeconds * 1000 + 5000;
constexpr int kStepMs = 10000;
constexpr int kPollMs = 10;

// A clerk's session on a thread of its own, as a statement that waits on a silent server
// blocks the thread that runs it: the thread signs in, then runs one statement when told to.
class SessionThread {
public:
    explicit SessionThread(const QString& connectionString)
        : thread_([this, connectionString] { run(connectionString); })
    {
    }
    ~SessionThread()
    {
        go_ = true;
        thread_.join();
    }
    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;

    bool waitUntilSignedIn() { return waitFor(signedIn_, QDeadlineTimer(kStepMs)); }
    void runStatement() { go_ = true; }
    bool waitUntilAnswered(QDeadlineTimer deadline) { return waitFor(answered_, deadline); }
    // What the statement showed, once answered.
    QString shown() const { return shown_; }

private:
    static bool waitFor(const std::atomic<bool>& flag, QDeadlineTimer deadline)
    {
        while (!flag && !deadline.hasExpired())
            QThread::msleep(kPollMs);
        return flag;
    }

    void run(const QString& connectionString)
    {
        Connection con;
        con.setConnectionString(connectionString);
        const QString signIn = shownBy([&] {
            con.open();
            con.execute(kStatement);
        });
        signedIn_ = signIn.isEmpty();
        while (!go_)
            QThread::msleep(kPollMs);
        if (signedIn_)
            shown_ = shownBy([&] { con.execute(kStatement); });
        answered_ = true;
    }

    std::atomic<bool> signedIn_{false};
    std::atomic<bool> go_{false};
    std::atomic<bool> answered_{false};
    QString shown_;
    std::thread thread_;
};

} // namespace

class TestSqlServerFaults : public QObject {
    Q_OBJECT

private slots:
    // Production connections are encrypted or not made: a server that offers no encryption
    // gets no login.
    void aServerWithoutEncryptionIsRefused()
    {
        TdsTestServer::Options plain;
        plain.encryption = false;
        TdsStandIn server(plain);
        Connection con;
        con.setConnectionString(server.connectionString());
        const QString shown = shownBy([&] { con.open(); });
        QVERIFY2(!shown.isEmpty(), "the connection went unencrypted");
        QVERIFY(!con.isOpen());
        QCOMPARE(server.logins(), 0);
    }

    // The server's certificate is checked against the certificates the workstation trusts (the
    // test servers' own, here, as a workstation trusts the university's servers): a server
    // whose certificate is not among them gets no login, and the clerk is told to have it made
    // trusted.
    void theServersCertificateIsCheckedAgainstTheTrustedOnes_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("the server's certificate trusted") << true;
        QTest::newRow("another certificate trusted") << false;
    }
    void theServersCertificateIsCheckedAgainstTheTrustedOnes()
    {
        QFETCH(bool, trusted);
#ifdef Q_OS_WIN
        QSKIP("the Windows drivers check the certificate against the Windows store, which only "
              "a real Windows shows");
#endif
        TdsStandIn server;
        const QByteArray trustedByTheTests = qgetenv("ZEM_SQLSERVER_CA_FILE");
        const std::shared_ptr<TdsTls::Context> another = TdsTls::Context::selfSigned();
        QVERIFY(another && !server.certificatePem().isEmpty());
        const TestFolder folder;
        const QString ca = folder.write(
            "ca.pem", trusted ? server.certificatePem() : another->certificatePem());
        qputenv("ZEM_SQLSERVER_CA_FILE", QFile::encodeName(ca));
        Connection con;
        con.setConnectionString(server.connectionString());
        const QString shown = shownBy([&] { con.open(); });
        qputenv("ZEM_SQLSERVER_CA_FILE", trustedByTheTests);
        if (trusted) {
            QVERIFY2(shown.isEmpty(), qPrintable(shown));
            QCOMPARE(server.logins(), 1);
        } else {
            QVERIFY2(shown.contains(QStringLiteral("сертификату это рабочее место не доверяет")),
                     qPrintable(shown));
            QVERIFY(!con.isOpen());
            QCOMPARE(server.logins(), 0);
        }
    }

    void theSignInReportsAnUnreachableServerAndConnectsOnceItIsBack_data()
    {
        QTest::addColumn<State>("unreachable");
        QTest::newRow("port closed") << State::Down;
        QTest::newRow("connection dropped at once") << State::HangingUp;
    }
    void theSignInReportsAnUnreachableServerAndConnectsOnceItIsBack()
    {
        QFETCH(State, unreachable);
        TdsStandIn server;
        server.become(unreachable);
        Connection con;
        con.setConnectionString(server.connectionString());

        QElapsedTimer clock;
        clock.start();
        const QString shown = shownBy([&] { con.open(); });
        QVERIFY2(clock.elapsed() < kPromptMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(namesTheConnection(shown), qPrintable(shown));
        QVERIFY(!con.isOpen());

        server.become(State::Serving);
        const QString again = shownBy([&] {
            con.open();
            con.execute(kStatement);
        });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(server.logins(), 1);
    }

    void aSessionGoesOnAfterTheServerRestarts()
    {
        TdsStandIn server;
        Connection con;
        con.setConnectionString(server.connectionString());
        con.open();
        con.execute(kStatement);

        server.become(State::Down);
        QElapsedTimer clock;
        clock.start();
        const QString shown = shownBy([&] { con.execute(kStatement); });
        QVERIFY2(clock.elapsed() < kPromptMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(!shown.isEmpty(), "the lost connection went unnoticed");
        QVERIFY2(namesTheConnection(shown), qPrintable(shown));

        server.become(State::Serving);
        const QString again = shownBy([&] { con.execute(kStatement); });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(server.logins(), 2);
    }

    void aServerThatFallsSilentIsReportedInTime()
    {
        TdsStandIn server;
        SessionThread session(server.connectionString());
        QVERIFY(session.waitUntilSignedIn());

        server.become(State::Silent);
        session.runStatement();
        const bool answered = session.waitUntilAnswered(QDeadlineTimer(kSilenceMs));
        // Cutting the connection ends a wait that would go on without end.
        server.become(State::Down);
        QVERIFY(session.waitUntilAnswered(QDeadlineTimer(kStepMs)));
        QVERIFY2(answered, "the statement still waited when the server had been silent for "
                           "longer than a sign-in waits");
        QVERIFY2(namesTheConnection(session.shown()), qPrintable(session.shown()));
    }

    // The registration treats a second return of a sheet, refused by the register's key, as a
    // sheet that another workstation registered first, and every other refusal as an error.
    void aRefusalByAKeyIsToldFromOtherRefusals_data()
    {
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<bool>("withParameters");
        QTest::addColumn<DatabaseError::Cause>("cause");
        // SQL Server's own text for each refusal, which reaches the clerk.
        QTest::addColumn<QString>("text");
        // SQL Server follows a refusal that ends the statement with its notice 3621; a
        // deadlock victim's batch ends without it.
        QTest::addColumn<bool>("endedNotice");
        const struct {
            const char* name;
            int number;
            DatabaseError::Cause cause;
            const char* text;
            bool endedNotice;
        } refusals[] = {
            {"primary key", 2627, DatabaseError::Cause::DuplicateKey,
             "Violation of PRIMARY KEY constraint", true},
            {"unique index", 2601, DatabaseError::Cause::DuplicateKey,
             "Cannot insert duplicate key row", true},
            {"foreign key", 547, DatabaseError::Cause::Other, "FOREIGN KEY constraint", true},
            {"null into a column that takes none", 515, DatabaseError::Cause::Other,
             "column does not allow nulls", true},
            {"deadlock victim", 1205, DatabaseError::Cause::Other, "deadlock victim", false},
        };
        for (const auto& r : refusals) {
            QTest::addRow("%s, batch", r.name)
                << r.number << false << r.cause << r.text << r.endedNotice;
            QTest::addRow("%s, parameters", r.name)
                << r.number << true << r.cause << r.text << r.endedNotice;
        }
    }
    void aRefusalByAKeyIsToldFromOtherRefusals()
    {
        QFETCH(int, errorNumber);
        QFETCH(bool, withParameters);
        QFETCH(DatabaseError::Cause, cause);
        QFETCH(QString, text);
        QFETCH(bool, endedNotice);
        TdsStandIn server;
        Connection con;
        con.setConnectionString(server.connectionString());
        con.open();

        server.refuseStatementsWith(errorNumber);
        const QString insert =
            QStringLiteral("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1)");
        try {
            if (withParameters)
                con.execute(insert.arg("?, ?"), {Parameter::integer(101),
                                                 Parameter{QDate(2026, 12, 20), FieldType::Date}});
            else
                con.execute(insert.arg("101, '20261220'"));
            QFAIL("the refused statement went through");
        } catch (const DatabaseError& e) {
            QVERIFY2(e.message().contains(text), qPrintable(e.message()));
            // Every record of the refusal is read, the server's notice that ended the
            // statement included.
            QCOMPARE(e.message().contains("The statement has been terminated."), endedNotice);
            QCOMPARE(e.cause(), cause);
        }

        // A refusal leaves the connection as it was.
        server.refuseStatementsWith(0);
        const QString again = shownBy([&] { con.execute(kStatement); });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(server.logins(), 1);
    }

    // The same told apart when the database behind the server refuses for real: the register's
    // key, a column that takes no NULL, a text where a number belongs, a table beyond the
    // login's rights; each with SQL Server's number, and none costs the connection.
    void aRealRefusalIsToldFromOtherRefusals_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<DatabaseError::Cause>("cause");
        QTest::newRow("a second return of a sheet")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '20261220')" << 2627
            << DatabaseError::Cause::DuplicateKey;
        QTest::newRow("a return without its date")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1 + 1, NULL)" << 515
            << DatabaseError::Cause::Other;
        QTest::newRow("a sheet number that is no number")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES ('x%1', '20261220')" << 245
            << DatabaseError::Cause::Other;
        QTest::newRow("a table beyond the login's rights")
            << "DELETE FROM mark_mag WHERE id_mark_mag = %1" << 229 << DatabaseError::Cause::Other;
    }
    void aRealRefusalIsToldFromOtherRefusals()
    {
        QFETCH(QString, statement);
        QFETCH(int, errorNumber);
        QFETCH(DatabaseError::Cause, cause);
        DeskDatabase db(QDate(2026, 12, 20));
        DeskDatabase::Sheet returned;
        returned.returned = true;
        const int sheet = db.addSheet(returned);
        TdsTestServer::Options options;
        options.databaseFile = db.file().path();
        TdsStandIn server(options);
        Connection con;
        con.setConnectionString(server.connectionString(DeskDatabase::clerkDatabaseLogin(),
                                                        DeskDatabase::clerkDatabasePassword()));
        con.open();
        try {
            con.execute(statement.arg(sheet));
            QFAIL("the refused statement went through");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), cause);
        }
        QCOMPARE(server.total().errors, QList<int>{errorNumber});
        QCOMPARE(db.file().scalar("SELECT count(*) FROM pas_rot_ret").toInt(), 1);
        const QString again = shownBy([&] { con.execute(kStatement); });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(server.logins(), 1);
    }

    // A lock that another workstation holds longer than the session's LOCK_TIMEOUT ends the
    // statement with SQL Server's 1222; the clerk is told what happened and what to do, and
    // the session goes on.
    void aLockHeldElsewhereIsToldInRussian()
    {
        TdsStandIn server;
        Connection con;
        con.setConnectionString(server.connectionString());
        con.open();

        server.refuseStatementsWith(1222);
        const QString shown = shownBy([&] {
            con.execute("UPDATE mark_mag SET p35 = ? WHERE id_mark_mag = ?",
                        {Parameter::text("101"), Parameter::integer(101)});
        });
        QVERIFY2(shown.startsWith(QStringLiteral("Данные заняты другим рабочим местом дольше 5 с")),
                 qPrintable(shown));
        QVERIFY2(shown.contains("Lock request time out period exceeded."), qPrintable(shown));

        server.refuseStatementsWith(0);
        const QString again = shownBy([&] { con.execute(kStatement); });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(server.logins(), 1);
    }

    // A lock that another workstation holds past the wait ends the statement with SQL Server's
    // 1222, in time; once it is released the same connection goes on.
    void aLockHeldElsewhereEndsTheStatementWithTheLockTimeout()
    {
        DeskDatabase db(QDate(2026, 12, 20));
        const int sheet = db.addSheet(1);
        TdsTestServer::Options options;
        options.databaseFile = db.file().path();
        TdsStandIn server(options);
        Connection con;
        con.setConnectionString(server.connectionString(DeskDatabase::clerkDatabaseLogin(),
                                                        DeskDatabase::clerkDatabasePassword()));
        con.open();
        const QString insert =
            QStringLiteral("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '20261220')")
                .arg(sheet);
        {
            LockHolder lock(db.file().path());
            const QString shown = shownBy([&] { con.execute(insert); });
            QVERIFY2(!shown.isEmpty(), "the statement went through a held lock");
        }
        QCOMPARE(server.total().errors, QList<int>{1222});
        const QString again = shownBy([&] { con.execute(insert); });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(db.file().scalar("SELECT count(*) FROM pas_rot_ret").toInt(), 1);
    }

    // FreeTDS splits a braced value at a "}" ("d};PORT=14339" reached port 14339): such a value
    // is refused before anything is sent.
    void aValueTheDriverCannotCarryIsRefusedBeforeConnecting_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("named");
        QTest::newRow("password") << "Password" << QStringLiteral("пароле");
        QTest::newRow("login") << "User ID" << QStringLiteral("логине");
        QTest::newRow("database") << "Initial Catalog" << QStringLiteral("имени базы данных");
    }
    void aValueTheDriverCannotCarryIsRefusedBeforeConnecting()
    {
        QFETCH(QString, key);
        QFETCH(QString, named);
        TdsStandIn server;
        Connection con;
        con.setConnectionString(server.connectionString() +
                                QStringLiteral(";%1=\"d};PORT=%2\"").arg(key).arg(server.port()));
        const QString shown = shownBy([&] { con.open(); });
        QVERIFY2(shown.contains(named) && shown.contains(QStringLiteral("«}»")), qPrintable(shown));
        QVERIFY2(!shown.contains("PORT"), qPrintable(shown));
        QVERIFY(!con.isOpen());
        QCOMPARE(server.logins(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSqlServerFaults)
#include "tst_sqlserverfaults.moc"
