// Connection strings and the SQL Server engine over ODBC: what is sent to the driver, how an
// unreachable server is reported, and through the test server what the wide API carries.
#include "DeskDatabase.h"
#include "ShownError.h"
#include "TdsTestServer.h"
#include "data/Connection.h"
#include "data/ConnectionParameters.h"
#include "data/Error.h"
#include "data/odbc/OdbcEngine.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>
#include <sqlite3.h>

namespace {

// A served database with the desk's schema and a clerk signed in to it over FreeTDS.
struct ServedDesk {
    ServedDesk()
        : database(QDate(2026, 12, 21))
        , server([this] {
            TdsTestServer::Options options;
            options.databaseFile = database.file().path();
            return options;
        }())
    {
        con.setConnectionString(server.connectionString(DeskDatabase::clerkDatabaseLogin(),
                                                        DeskDatabase::clerkDatabasePassword()));
        con.open();
    }

    DeskDatabase database;
    TdsTestServer server;
    Connection con;
};

} // namespace

class TestOdbcEngine : public QObject {
    Q_OBJECT

private slots:

    void parsesConnectionStrings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "Password=p;User ID=u"
                               << "user id"
                               << "u";
        QTest::newRow("keys ignore case and blanks") << " DATA source = srv ;x=1"
                                                     << "Data Source"
                                                     << "srv";
        QTest::newRow("double-quoted with ; and doubled quote") << "Password=\"a;b\"\"c\";User ID=u"
                                                                << "Password"
                                                                << "a;b\"c";
        QTest::newRow("single-quoted") << "Password='it''s';User ID=u"
                                       << "password"
                                       << "it's";
        QTest::newRow("quoted keeps blanks") << "Password=\"  x \""
                                             << "password"
                                             << "  x ";
        QTest::newRow("last one wins") << "User ID=a;User ID=b"
                                       << "User ID"
                                       << "b";
        QTest::newRow("missing") << "User ID=a"
                                 << "Password"
                                 << "";
        QTest::newRow("empty value") << "Password=;User ID=a"
                                     << "Password"
                                     << "";
    }
    void parsesConnectionStrings()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QCOMPARE(ConnectionParameters::parse(text).value(key), value);
    }

    void buildsTheOdbcString_data()
    {
        QTest::addColumn<QString>("connectionString");
        QTest::addColumn<QString>("odbc");
        const QString tail = ";ClientCharset=UTF-8;TDS_Version=7.4;Timeout=7";
        QTest::newRow("plain")
            << "Provider=SQLOLEDB.1;Password=secret;Persist Security Info=True;User ID=zem;"
               "Initial Catalog=marks;Data Source=dean-srv,1433;Use Procedure for Prepare=1"
            << "DRIVER={FreeTDS};Server={dean-srv,1433};Database={marks};UID={zem};PWD={secret}" +
                   tail;
        QTest::newRow("a brace and a semicolon stay inside the password")
            << "Password=\"a};DRIVER={evil\";User ID=zem;Initial Catalog=m;Data Source=s"
            << "DRIVER={FreeTDS};Server={s};Database={m};UID={zem};PWD={a}};DRIVER={evil}" + tail;
        QTest::newRow("empty login")
            << "Password=;User ID=;Initial Catalog=m;Data Source=s"
            << "DRIVER={FreeTDS};Server={s};Database={m};UID={};PWD={}" + tail;
    }
    void buildsTheOdbcString()
    {
        QFETCH(QString, connectionString);
        QFETCH(QString, odbc);
        const OdbcDriver freeTds{
            "FreeTDS", "ClientCharset=UTF-8;TDS_Version=7.4;Timeout=7", {}, {}, false};
        QCOMPARE(odbcConnectionString(ConnectionParameters::parse(connectionString), freeTds),
                 odbc);
    }

    // FreeTDS learns the server's address and the certificates to trust from a configuration
    // file of the program's own: a server name that would carry a line of its own into that
    // file is refused before anything is sent, the forms SQL Server knows sign in.
    void theServerReachesFreeTdsOnlyInTheFormsItKnows_data()
    {
        QTest::addColumn<QString>("dataSource"); // %1: the test server's port
        QTest::addColumn<bool>("signsIn");
        QTest::newRow("address and port") << "127.0.0.1,%1" << true;
        QTest::newRow("tcp: before the address") << "tcp:127.0.0.1,%1" << true;
        QTest::newRow("a line break and an option of its own")
            << "127.0.0.1,%1\n\tca file = /dev/null" << false;
        QTest::newRow("a section of its own") << "127.0.0.1]\n[zem19-server-1" << false;
        QTest::newRow("a comment after the port") << "127.0.0.1,%1;x" << false;
        QTest::newRow("no address") << ",%1" << false;
    }
    void theServerReachesFreeTdsOnlyInTheFormsItKnows()
    {
        QFETCH(QString, dataSource);
        QFETCH(bool, signsIn);
#ifdef Q_OS_WIN
        QSKIP("the Windows drivers take the server from the connection string, braced; the "
              "FreeTDS configuration file is the POSIX driver's");
#endif
        TdsTestServer server;
        Connection con;
        con.setConnectionString(
            QStringLiteral("Provider=SQLOLEDB.1;Password=p;User ID=zem_u1;Initial Catalog=m;"
                           "Data Source=\"%1\"")
                .arg(dataSource.arg(server.port())));
        const QString shown = shownBy([&] { con.open(); });
        QCOMPARE(con.isOpen(), signsIn);
        QCOMPARE(server.logins(), signsIn ? 1 : 0);
        if (!signsIn)
            QVERIFY2(shown.contains(QStringLiteral("записано не так")), qPrintable(shown));
    }

    void unreachableServerFailsQuicklyWithTheDriverText()
    {
        // A port that was just free: nothing listens there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();

        Connection con;
        con.setConnectionString(
            QStringLiteral("Provider=SQLOLEDB.1;Password=p;User ID=zem_boot;Initial Catalog=m;"
                           "Data Source=127.0.0.1,%1")
                .arg(port));
        QElapsedTimer clock;
        clock.start();
        try {
            con.open();
            QFAIL("open did not fail");
        } catch (const DatabaseError& e) {
            QVERIFY2(e.message().contains("FreeTDS") || e.message().contains("connect"),
                     qPrintable(e.message()));
        }
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!con.isOpen());
    }

    // Text travels as UTF-16 both ways: a parameter as nvarchar with its length, a result
    // read in pieces until the whole value is in, letters outside the BMP included.
    void aLongTextIsReadWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString("");
        QTest::newRow("one letter") << QStringLiteral("Ж");
        QTest::newRow("4 000 letters, the widest nvarchar")
            << (QStringLiteral("Ё").repeated(3997) + QStringLiteral("№\U0001F393"));
    }
    void aLongTextIsReadWhole()
    {
        QFETCH(QString, text);
        ServedDesk desk;
        Result r = desk.con.run("SELECT ? AS v", {Parameter::text(text)});
        QVERIFY(r.next());
        QCOMPARE(r.column(0).type, FieldType::Text);
        QVERIFY(!r.isNull(0));
        QCOMPARE(r.value(0).toString().size(), text.size());
        QCOMPARE(r.value(0).toString(), text);
    }

    // A second return of a sheet is refused with 2627 and SQL Server's notice 3621: both
    // records are read, and the duplicate key is known by its own number.
    void aRefusedInsertReadsEveryRecord()
    {
        ServedDesk desk;
        const int sheet = desk.database.addSheet(DeskDatabase::Sheet{1, true, true, true});
        try {
            desk.con.execute(
                "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (?, ?)",
                {Parameter::integer(sheet), Parameter{QDate(2026, 12, 21), FieldType::Date}});
            QFAIL("the second return went in");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), DatabaseError::Cause::DuplicateKey);
            QVERIFY2(e.message().contains("Violation of PRIMARY KEY constraint"),
                     qPrintable(e.message()));
            QVERIFY2(e.message().contains("The statement has been terminated."),
                     qPrintable(e.message()));
        }
        // The session goes on.
        QCOMPARE(desk.con.execute("UPDATE mark_mag SET p35 = ? WHERE id_mark_mag = ?",
                                  {Parameter::text("x"), Parameter::integer(sheet)}),
                 1);
    }

    // A server slower than the statement timeout: the statement ends in time with the clerk's
    // text, and the session goes on without a new sign-in once the server answers again.
    void aStatementPastItsTimeoutFailsInTimeAndTheSessionGoesOn()
    {
        ServedDesk desk;
        desk.server.delayAnswers((kStatementTimeoutSeconds + 3) * 1000);
        QElapsedTimer clock;
        clock.start();
        const QString shown = shownBy([&] { desk.con.run("select count(*) from t_fio"); });
        const qint64 waited = clock.elapsed();
        QVERIFY2(shown.startsWith(QStringLiteral("Сервер базы данных не ответил за 7 с")),
                 qPrintable(shown));
        QVERIFY2(waited < (kStatementTimeoutSeconds + 2) * 1000,
                 qPrintable(QString::number(waited)));

        desk.server.delayAnswers(0);
        const QString again = shownBy([&] {
            Result r = desk.con.run("select count(*) from t_fio");
            QVERIFY(r.next());
            QCOMPARE(r.value(0).toInt(), 3);
        });
        QVERIFY2(again.isEmpty(), qPrintable(again));
        QCOMPARE(desk.server.logins(), 1);
    }

    // A row that another workstation keeps locked ends the statement with SQL Server's 1222
    // once the lock wait is over, before the statement timeout: the clerk reads what happened
    // and the session goes on.
    void aLockHeldByAnotherWorkstationEndsWithTheClerksText()
    {
        ServedDesk desk;
        const int sheet = desk.database.addSheet(1);
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(desk.database.file().path().toUtf8().constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        QElapsedTimer clock;
        clock.start();
        const QString shown = shownBy([&] {
            desk.con.execute("UPDATE mark_mag SET p35 = ? WHERE id_mark_mag = ?",
                             {Parameter::text("x"), Parameter::integer(sheet)});
        });
        const qint64 waited = clock.elapsed();
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        QVERIFY2(shown.startsWith(QStringLiteral("Данные заняты другим рабочим местом")),
                 qPrintable(shown));
        QVERIFY2(waited < kStatementTimeoutSeconds * 1000, qPrintable(QString::number(waited)));
        QCOMPARE(desk.con.execute("UPDATE mark_mag SET p35 = ? WHERE id_mark_mag = ?",
                                  {Parameter::text("x"), Parameter::integer(sheet)}),
                 1);
        QCOMPARE(desk.server.logins(), 1);
    }

    // The session's settings wait for the session's first statement and travel at its head,
    // costing no round trip of their own. A batch with parameters runs through sp_executesql,
    // whose settings end with it: whatever the first statement, the ones after it still read
    // dates day first.
    void theSessionsSettingsHoldWhateverGoesFirst_data()
    {
        QTest::addColumn<QString>("first");
        // Round trips of the settings' own: only a prepared statement cannot carry them.
        QTest::addColumn<int>("settingsTrips");
        QTest::newRow("a batch without parameters") << "plain batch" << 0;
        QTest::newRow("a batch with parameters") << "batch with parameters" << 0;
        QTest::newRow("a procedure call") << "procedure" << 0;
        QTest::newRow("a prepared statement") << "prepared" << 1;
    }
    void theSessionsSettingsHoldWhateverGoesFirst()
    {
        QFETCH(QString, first);
        QFETCH(int, settingsTrips);
        ServedDesk desk;
        desk.con.setDateFormatDmy();
        const auto runFirst = [&] {
            if (first == "plain batch")
                desk.con.runTogether({Statement::query("select count(*) from t_fio")});
            else if (first == "batch with parameters")
                desk.con.runTogether({Statement::query(
                    "select count(*) from t_fio where id_teacher > ?", {Parameter::integer(0)})});
            else if (first == "procedure")
                desk.con.callProcedure("GET_MARK_MAG;1", {Parameter::null(FieldType::Integer)});
            else
                desk.con.run("select count(*) from t_fio where id_teacher > ?",
                             {Parameter::integer(0)});
        };
        const qint64 login = desk.server.total().roundTrips;
        runFirst();
        const qint64 withSettings = desk.server.total().roundTrips - login;
        runFirst();
        const qint64 again = desk.server.total().roundTrips - login - withSettings;
        QCOMPARE(withSettings - again, qint64(settingsTrips));
        Result r =
            desk.con.run("select DATEDIFF(day, '01.03.2026', '02.03.2026') as days where 1 = ?",
                         {Parameter::integer(1)});
        QVERIFY(r.next());
        QCOMPARE(r.value(0).toInt(), 1);
    }

    // "SET DATEFORMAT dmy" lasts for the session, and it is set again on the connection that
    // replaces a lost one.
    void theSessionReadsDatesDayFirstAgainAfterAReconnection()
    {
        ServedDesk desk;
        desk.con.setDateFormatDmy();
        const auto daysBetween = [&] {
            Result r = desk.con.run("select DATEDIFF(day, '01.03.2026', '02.03.2026') as days");
            return r.next() ? r.value(0).toInt() : -1;
        };
        QCOMPARE(daysBetween(), 1);

        desk.server.become(TdsTestServer::State::Down);
        QVERIFY(!shownBy([&] { daysBetween(); }).isEmpty());
        desk.server.become(TdsTestServer::State::Serving);
        int days = -1;
        const QString shown = shownBy([&] { days = daysBetween(); });
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        QCOMPARE(days, 1);
        QCOMPARE(desk.server.logins(), 2);
    }
};

QTEST_GUILESS_MAIN(TestOdbcEngine)
#include "tst_odbcengine.moc"
