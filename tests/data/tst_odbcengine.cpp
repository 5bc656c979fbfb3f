// Connection strings and the SQL Server engine over ODBC, without a server: what is sent to
// the driver, and how an unreachable server is reported.
#include "data/Connection.h"
#include "data/ConnectionParameters.h"
#include "data/Error.h"
#include "data/OdbcEngine.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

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
};

QTEST_GUILESS_MAIN(TestOdbcEngine)
#include "tst_odbcengine.moc"
