// The SQL Server test server through the program's own data layer over ODBC and FreeTDS:
// the sign-in against the database's logins, rows with their types, parameters, procedures
// and refusals as SQL Server sends them.
#include "DeskDatabase.h"
#include "TdsTestServer.h"
#include "data/Connection.h"
#include "data/DM.h"
#include "data/Error.h"

#include <QSqlError>
#include <QSqlRecord>
#include <QTcpSocket>
#include <QtTest>

namespace {

TdsTestServer::Options servingFile(const QString& path)
{
    TdsTestServer::Options options;
    options.databaseFile = path;
    options.trace = qEnvironmentVariableIsSet("ZEM_TDS_TRACE");
    return options;
}

QString shownBy(const std::function<void()>& action)
{
    try {
        action();
    } catch (const DatabaseError& e) {
        return e.message();
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(TdsTestServer::Encryption)

class TestTdsTestServer : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        database_ = std::make_unique<DeskDatabase>(QDate(2026, 12, 21));
        server_ = std::make_unique<TdsTestServer>(servingFile(database_->file().path()));
    }
    void cleanup()
    {
        server_.reset();
        database_.reset();
    }

    void aLoginOfTheDatabaseSignsInAndOthersAreRefused_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("signsIn");
        QTest::newRow("the clerk's login")
            << DeskDatabase::clerkDatabaseLogin() << DeskDatabase::clerkDatabasePassword() << true;
        QTest::newRow("a wrong password")
            << DeskDatabase::clerkDatabaseLogin() << QStringLiteral("wrong") << false;
        QTest::newRow("an unknown login")
            << QStringLiteral("nobody") << DeskDatabase::clerkDatabasePassword() << false;
    }
    void aLoginOfTheDatabaseSignsInAndOthersAreRefused()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(bool, signsIn);
        Connection con;
        con.setConnectionString(server_->connectionString(login, password));
        const QString shown = shownBy([&] { con.open(); });
        if (signsIn) {
            QVERIFY2(shown.isEmpty(), qPrintable(shown));
            QCOMPARE(server_->logins(), 1);
        } else {
            QVERIFY2(shown.contains(QStringLiteral("Login failed for user '%1'.").arg(login)),
                     qPrintable(shown));
            QCOMPARE(server_->logins(), 0);
        }
    }

    void rowsArriveWithTheirValues()
    {
        Connection con;
        signIn(con);
        QSqlQuery q = con.run(QStringLiteral("select id_teacher, t_fio from t_fio where "
                                             "id_teacher = ?"),
                              {Parameter::integer(2)});
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        QCOMPARE(q.value(1).toString(), QStringLiteral("Андреев П. К."));
        QVERIFY(!q.next());
    }

    // Text at the full width of its column, as the faculty's longest names fill them.
    void textAtTheFullWidthOfItsColumnArrivesWhole_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("text");
        QTest::newRow("student, 30 letters")
            << "s_fio"
            << "id_student"
            << "s_fio" << QString(QStringLiteral("Морозова Екатерина Викторовна ")).left(30);
        QTest::newRow("discipline, 85 letters")
            << "gr_sem_disc_exam"
            << "id_discipline"
            << "p34"
            << QStringLiteral("Теория вероятностей и математическая статистика ")
                   .repeated(2)
                   .left(85);
        QTest::newRow("teacher, 60 letters")
            << "t_fio"
            << "id_teacher"
            << "t_fio"
            << QStringLiteral("Константинопольская-Преображенская Александра Вячеславовна")
                   .leftJustified(60, u'ё');
        QTest::newRow("outside code page 1251, short")
            << "t_fio"
            << "id_teacher"
            << "t_fio" << QStringLiteral("Ёлкина № 1 \U0001F393 Ирина");
    }
    void textAtTheFullWidthOfItsColumnArrivesWhole()
    {
        QFETCH(QString, table);
        QFETCH(QString, key);
        QFETCH(QString, column);
        QFETCH(QString, text);
        database_->file().run({QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (90, '%4')")
                                   .arg(table, key, column, text)});
        Connection con;
        signIn(con);
        QSqlQuery q =
            con.run(QStringLiteral("select %1 from %2 where %3 = 90").arg(column, table, key));
        QVERIFY(q.next());
        if (QTest::currentDataTag() != QLatin1String("outside code page 1251, short"))
            QEXPECT_FAIL("", kNarrowText, Abort);
        QCOMPARE(q.value(0).toString(), text);
    }

    // An audit sentence and a login with letters of every kind are stored whole, whatever the
    // database's collation, as nvarchar parameters keep them.
    void aTextParameterIsStoredWhole_data()
    {
        QTest::addColumn<QString>("collation");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("waitsFor");
        const QString cyrillic = QStringLiteral("Cyrillic_General_CI_AS");
        const QString latin = QStringLiteral("Latin1_General_CI_AS");
        QTest::newRow("Cyrillic") << cyrillic << "descr"
                                  << QStringLiteral("Изменена оценка: хорошо на отлично")
                                  << QString();
        QTest::newRow("outside code page 1251")
            << cyrillic << "descr" << QStringLiteral("Оценка 🎓 выставлена") << kCodePageParameters;
        QTest::newRow("Cyrillic in a Latin1 database")
            << latin << "descr" << QStringLiteral("Изменена оценка: хорошо на отлично")
            << kCodePageParameters;
        QTest::newRow("a Cyrillic login in a Latin1 database")
            << latin << "ZEM_User" << QStringLiteral("Иванова") << kCodePageParameters;
    }
    void aTextParameterIsStoredWhole()
    {
        QFETCH(QString, collation);
        QFETCH(QString, column);
        QFETCH(QString, text);
        QFETCH(QString, waitsFor);
        TdsTestServer::Options options = servingFile(database_->file().path());
        options.collation = collation;
        server_ = std::make_unique<TdsTestServer>(options);
        Connection con;
        signIn(con);
        const QString shown = shownBy([&] {
            con.execute(QStringLiteral("INSERT INTO ZEM_LOG ([table], [row_id], [descr], [%1]) "
                                       "VALUES (?, ?, ?, ?)")
                            .arg(column == u"descr" ? QStringLiteral("comp") : column),
                        {Parameter::text(QStringLiteral("mark_mag")), Parameter::integer(1),
                         Parameter::text(column == u"descr" ? text : QStringLiteral("—")),
                         Parameter::text(text)});
        });
        const QString stored = database_->file()
                                   .scalar(QStringLiteral("SELECT [%1] FROM ZEM_LOG").arg(column))
                                   .toString();
        if (!waitsFor.isEmpty())
            QEXPECT_FAIL("", qPrintable(waitsFor), Abort);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        QCOMPARE(stored, text);
    }

    void aProcedureAnswersWithItsRows()
    {
        const int sheet = database_->addSheet(3);
        Connection con;
        signIn(con);
        QSqlQuery q =
            con.callProcedure(QStringLiteral("GET_MARK_MAG;1"), {Parameter::integer(sheet)});
        QVERIFY(q.next());
        QCOMPARE(q.value(QStringLiteral("id_mark_mag")).toInt(), sheet);
        QCOMPARE(q.value(QStringLiteral("id_student")).toInt(), 1);
    }

    void aStatementBeyondTheLoginsRightsIsRefused()
    {
        Connection con;
        signIn(con);
        const QString shown = shownBy([&] { con.run(QStringLiteral("select * from ZEM_USERS")); });
        QVERIFY2(shown.contains(
                     QStringLiteral("The SELECT permission was denied on the object 'ZEM_USERS'")),
                 qPrintable(shown));
        // The refusal leaves the session usable.
        QSqlQuery q = con.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
    }

    // "SET DATEFORMAT dmy" lasts for the session: a date text is read day first afterwards.
    void theSessionReadsDatesDayFirstAfterSetDateFormat()
    {
        Connection con;
        signIn(con);
        con.setDateFormatDmy();
        QSqlQuery q =
            con.run(QStringLiteral("select DATEDIFF(day, '01.03.2026', '02.03.2026') as days"));
        QVERIFY(q.next());
        QEXPECT_FAIL("", kSettingInsideACall, Abort);
        QCOMPARE(q.value(0).toInt(), 1);
    }

    void datesAndDateTimesArriveAsTheirTypes()
    {
        const int sheet = database_->addSheet(3);
        database_->file().run({QStringLiteral("UPDATE mark_mag SET p36 = '2026-03-02 10:15:00', "
                                              "ZEM_Update = '2026-03-02', dop = 4.5 WHERE "
                                              "id_mark_mag = %1")
                                   .arg(sheet)});
        Connection con;
        signIn(con);
        QSqlQuery q =
            con.callProcedure(QStringLiteral("GET_MARK_MAG"), {Parameter::integer(sheet)});
        QVERIFY(q.next());
        const int p36 = q.record().indexOf(QStringLiteral("p36"));
        const int update = q.record().indexOf(QStringLiteral("ZEM_Update"));
        QCOMPARE(con.engine().columnType(q, p36), FieldType::DateTime);
        QCOMPARE(q.value(p36).toDateTime(), QDateTime(QDate(2026, 3, 2), QTime(10, 15)));
        QCOMPARE(con.engine().columnType(q, update), FieldType::Date);
        QCOMPARE(q.value(update).toDate(), QDate(2026, 3, 2));
        QCOMPARE(q.value(QStringLiteral("dop")).toDouble(), 4.5);
    }

    // The sign-in opens "Select * from pas_rot_giv" and reads its first records only: over a
    // register of a million rows the rest is cancelled, not sent.
    void anUnreadResultIsCancelledNotStreamed()
    {
        constexpr int kRows = 1000000;
        database_->file().run(
            {QStringLiteral(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                 "INSERT INTO pas_rot_giv (giv, giv_date) SELECT i, '2026-03-02' FROM n")
                 .arg(kRows)});
        TDM_PR dm;
        dm.ADOCon.setConnectionString(server_->connectionString(
            DeskDatabase::clerkDatabaseLogin(), DeskDatabase::clerkDatabasePassword()));
        dm.ADOCon.open();
        dm.ADOQ_Get_B.open();
        QCOMPARE(dm.ADOQ_Get_B.field(QStringLiteral("giv")).asInteger(), 1);
        // The next statement of the session goes through.
        QSqlQuery q = dm.ADOCon.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
        const TdsTestServer::Counters sent = server_->total();
        qInfo("a register of %d rows: %lld bytes sent in %lld packets, %lld cancels", kRows,
              sent.bytesOut, sent.packetsOut, sent.cancels);
        // A row of the register is 16 bytes on the wire: the whole would be 16 MB.
        QVERIFY2(sent.bytesOut < 8 * 1024 * 1024, qPrintable(QString::number(sent.bytesOut)));
        QCOMPARE(sent.cancels, qint64(1));
    }

    // A client that breaks the protocol loses its own connection only.
    void aClientThatBreaksTheProtocolIsDroppedAndOthersAreServed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        const QByteArray prelogin = QByteArray::fromHex("1201002f00000100");
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << false;
        QTest::newRow("a packet shorter than its header")
            << QByteArray::fromHex("1201000400000100") << false;
        QTest::newRow("a packet longer than any")
            << QByteArray::fromHex("12017fff00000100") << false;
        QTest::newRow("a statement before the login")
            << QByteArray::fromHex("0101001000000100") + QByteArray(8, 'x') << false;
        QTest::newRow("a pre-login whose option lies outside it")
            << QByteArray::fromHex("1201000e00000100"
                                   "0000ff0006ff")
            << false;
        QTest::newRow("a login record cut short")
            << QByteArray::fromHex("1001001000000100") + QByteArray(8, '\0') << false;
        QTest::newRow("hung up in the middle of a packet")
            << prelogin + QByteArray(5, '\0') << true;
    }
    void aClientThatBreaksTheProtocolIsDroppedAndOthersAreServed()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hangUp);
        Connection before;
        signIn(before);
        QTcpSocket rogue;
        rogue.connectToHost(QHostAddress::LocalHost, server_->port());
        QVERIFY(rogue.waitForConnected(5000));
        rogue.write(bytes);
        QVERIFY(rogue.waitForBytesWritten(5000));
        if (hangUp)
            rogue.abort();
        else
            QVERIFY2(rogue.state() == QAbstractSocket::UnconnectedState ||
                         rogue.waitForDisconnected(5000),
                     "the server kept a connection that broke the protocol");

        // The session that was open before goes on, and a new one signs in.
        QSqlQuery q = before.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
        Connection after;
        signIn(after);
        QCOMPARE(server_->logins(), 2);
    }

    // As SQL Server with a certificate: the login goes encrypted always, the whole session
    // when the client asks for it, as production builds do.
    void theLoginIsEncryptedAndTheSessionWhenTheClientAsks_data()
    {
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<TdsTestServer::Encryption>("encrypted");
        QTest::newRow("the client asks for nothing") << "" << TdsTestServer::Encryption::LoginOnly;
        QTest::newRow("Encryption=require") << "require" << TdsTestServer::Encryption::Whole;
    }
    void theLoginIsEncryptedAndTheSessionWhenTheClientAsks()
    {
        QFETCH(QString, encryption);
        QFETCH(TdsTestServer::Encryption, encrypted);
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("tls"));
            QString attributes =
                QStringLiteral(
                    "DRIVER={FreeTDS};Server=127.0.0.1;Port=%1;Database=zem;UID={%2};PWD={%3};"
                    "TDS_Version=7.4;ClientCharset=UTF-8")
                    .arg(server_->port())
                    .arg(DeskDatabase::clerkDatabaseLogin(), DeskDatabase::clerkDatabasePassword());
            if (!encryption.isEmpty())
                attributes += QStringLiteral(";Encryption=") + encryption;
            db.setDatabaseName(attributes);
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            q.setForwardOnly(true);
            QVERIFY2(q.exec(QStringLiteral("select t_fio from t_fio where id_teacher = 1")),
                     qPrintable(q.lastError().text()));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("Смирнова А. В."));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("tls"));
        QCOMPARE(server_->logins(), 1);
        QCOMPARE(server_->connections().value(0).encryption, encrypted);
    }

    // A SET in a batch of its own lasts for the session; inside a prepared call it ends with
    // the call, as on SQL Server.
    void aSettingLastsForTheSessionOnlyWhenSentAsABatch_data()
    {
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<int>("days");
        QTest::newRow("a batch") << false << 1;
        QTest::newRow("inside sp_prepexec") << true << 31;
    }
    void aSettingLastsForTheSessionOnlyWhenSentAsABatch()
    {
        QFETCH(bool, prepared);
        QFETCH(int, days);
        {
            QSqlDatabase db = openDirect(QStringLiteral("session"));
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            QSqlQuery set(db);
            set.setForwardOnly(true);
            if (prepared) {
                QVERIFY(set.prepare(QStringLiteral("SET DATEFORMAT dmy")));
                QVERIFY2(set.exec(), qPrintable(set.lastError().text()));
            } else {
                QVERIFY2(set.exec(QStringLiteral("SET DATEFORMAT dmy")),
                         qPrintable(set.lastError().text()));
            }
            QSqlQuery q(db);
            q.setForwardOnly(true);
            QVERIFY(q.exec(QStringLiteral("select DATEDIFF(day, '01.03.2026', '02.03.2026')")));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), days);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("session"));
    }

    // A batch the server cannot run is refused with SQL Server's error; the session goes on.
    void aBatchWithAnUndeclaredVariableIsRefused()
    {
        {
            QSqlDatabase db = openDirect(QStringLiteral("variable"));
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            q.setForwardOnly(true);
            QVERIFY(!q.exec(QStringLiteral("select @undeclared")));
            QVERIFY2(q.lastError().text().contains(QStringLiteral("Must declare the scalar "
                                                                  "variable \"@undeclared\"")),
                     qPrintable(q.lastError().text()));
            QVERIFY(q.exec(QStringLiteral("select count(*) from t_fio")));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 3);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("variable"));
        QCOMPARE(server_->total().errors, QList<int>{137});
    }

private:
    static constexpr char kSettingInsideACall[] =
        "The data layer over Qt's ODBC driver sends \"SET DATEFORMAT dmy\" inside sp_prepexec, "
        "where SQL Server ends the setting with the call; waits for the data layer that sends "
        "session settings as a plain batch";
    // Faults of the data layer over Qt's ODBC driver, which the data layer on the ODBC wide
    // API mends.
    static constexpr char kNarrowText[] =
        "Qt's ODBC driver switches Unicode off for FreeTDS and fetches text as single bytes into "
        "a buffer sized in characters: Cyrillic text longer than about half its column arrives "
        "empty or cut; waits for the data layer on the ODBC wide API";
    static constexpr char kCodePageParameters[] =
        "Qt's ODBC driver sends text parameters as VARCHAR in the server's code page, not as "
        "nvarchar: FreeTDS refuses a text with a character the code page lacks; waits for the "
        "data layer on the ODBC wide API";

    // A connection of Qt's ODBC driver that runs statements as they are, not prepared, so that
    // each goes to the server as a batch of its own.
    QSqlDatabase openDirect(const QString& name, const QString& extra = {})
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
        db.setDatabaseName(
            QStringLiteral("DRIVER={FreeTDS};Server=127.0.0.1;Port=%1;"
                           "Database=zem;UID={%2};PWD={%3};TDS_Version=7.4;"
                           "ClientCharset=UTF-8")
                .arg(server_->port())
                .arg(DeskDatabase::clerkDatabaseLogin(), DeskDatabase::clerkDatabasePassword()) +
            extra);
        db.open();
        return db;
    }

    void signIn(Connection& con)
    {
        con.setConnectionString(server_->connectionString(DeskDatabase::clerkDatabaseLogin(),
                                                          DeskDatabase::clerkDatabasePassword()));
        con.open();
    }

    std::unique_ptr<DeskDatabase> database_;
    std::unique_ptr<TdsTestServer> server_;
};

QTEST_GUILESS_MAIN(TestTdsTestServer)
#include "tst_tdstestserver.moc"
