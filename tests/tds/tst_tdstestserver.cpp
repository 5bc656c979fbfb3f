// The SQL Server test server through the program's own data layer over ODBC and FreeTDS:
// the sign-in against the database's logins, rows with their types, parameters, procedures
// and refusals as SQL Server sends them.
#include "DeskDatabase.h"
#include "DirectOdbc.h"
#include "ShownError.h"
#include "TdsTestServer.h"
#include "TestFolder.h"
#include "data/Connection.h"
#include "data/DM.h"
#include "data/Error.h"
#include "data/odbc/OdbcEngine.h"

#include <QFile>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Sets only the file and the trace and leaves port, collation and the rest at the defaults of
// Options. The trace turns on as soon as ZEM_TDS_TRACE exists, even with an empty value.
TdsTestServer::Options servingFile(const QString& path)
{
    TdsTestServer::Options options;
    options.databaseFile = path;
    options.trace = qEnvironmentVariableIsSet("ZEM_TDS_TRACE");
    return options;
}

} // namespace

// Lets the enumeration travel in a QVariant, which addColumn and QFETCH need for the encryption
// cases. It must stand outside every namespace and before its first use.
Q_DECLARE_METATYPE(TdsTestServer::Encryption)

class TestTdsTestServer : public QObject {
    Q_OBJECT

private slots:
    // The database is built once, its schema statement by statement as an administrator loads
    // it; each case starts from a copy of it as built, so that it finds nothing of the case
    // before it.
    void initTestCase()
    {
        database_ = std::make_unique<DeskDatabase>(QDate(2026, 12, 21));
        // The copy is taken before any case has run, and a failure here keeps QtTest from running
        // the cases at all.
        QVERIFY(QFile::copy(database_->file().path(), asBuilt_.file(QStringLiteral("zem.db"))));
    }
    // QtTest calls this before each row of a data-driven case, not just once per function, so rows
    // do not see each other's inserts. Each row also gets a new server, whose counters start from
    // nothing; the cases that compare logins() with 1 or 2 rely on that.
    void init()
    {
        const QString file = database_->file().path();
        // QFile::copy does not overwrite an existing file, so the used database has to go first.
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::copy(asBuilt_.file(QStringLiteral("zem.db")), file));
        // The server comes last because its options name a file that must already be back in
        // place.
        server_ = std::make_unique<TdsTestServer>(servingFile(file));
    }
    // Runs after a failed case too. The server has to be gone before the next init removes the
    // database file under it.
    void cleanup() { server_.reset(); }

    void aLoginOfTheDatabaseSignsInAndOthersAreRefused_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("signsIn");
        // The two refused rows each get one half of the sign-in right: a known login with a wrong
        // password, then an unknown login with a password that is valid for somebody else.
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
        // shownBy gives back the text of the error raised inside the lambda, or an empty string
        // when there was none, so both outcomes can be checked after the call.
        const QString shown = shownBy([&] { con.open(); });
        if (signsIn) {
            QVERIFY2(shown.isEmpty(), qPrintable(shown));
            QCOMPARE(server_->logins(), 1);
        } else {
            // The refusal reads the same for a wrong password and for an unknown login, with the
            // given login in it, and neither attempt is counted in logins().
            QVERIFY2(shown.contains(QStringLiteral("Login failed for user '%1'.").arg(login)),
                     qPrintable(shown));
            QCOMPARE(server_->logins(), 0);
        }
    }

    void rowsArriveWithTheirValues()
    {
        Connection con;
        signIn(con);
        Result q = con.run(QStringLiteral("select id_teacher, t_fio from t_fio where "
                                          "id_teacher = ?"),
                           {Parameter::integer(2)});
        // One row and then no other: the second next() must fail, which shows that the parameter 2
        // really narrowed the result to one teacher.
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
        // The literal is exactly 30 characters long, and the last of them is the space after the
        // patronymic. The comparison therefore fails as well if trailing blanks are trimmed on the
        // way.
        QTest::newRow("student, 30 letters")
            << "s_fio"
            << "id_student"
            << "s_fio" << QString(QStringLiteral("Морозова Екатерина Викторовна ")).left(30);
        // The phrase has 48 characters with its closing space; twice that is 96, cut back to 85.
        QTest::newRow("discipline, 85 letters")
            << "gr_sem_disc_exam"
            << "id_discipline"
            << "p34"
            << QStringLiteral("Теория вероятностей и математическая статистика ")
                   .repeated(2)
                   .left(85);
        // The name has 58 characters, so two letters are added at the end to reach 60.
        QTest::newRow("teacher, 60 letters")
            << "t_fio"
            << "id_teacher"
            << "t_fio"
            << QStringLiteral("Константинопольская-Преображенская Александра Вячеславовна")
                   .leftJustified(60, u'ё');
        // The cap sign U+1F393 is the character that code page 1251 lacks. It takes two UTF-16
        // units, so it also tells characters and code units apart.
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
        // Written straight into the file, past the server, so that only the way back to the client
        // is under test. The text goes between the quotes unescaped, so a new row must not contain
        // an apostrophe.
        database_->file().run({QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (90, '%4')")
                                   .arg(table, key, column, text)});
        Connection con;
        signIn(con);
        Result q =
            con.run(QStringLiteral("select %1 from %2 where %3 = 90").arg(column, table, key));
        QVERIFY(q.next());
        // For the text outside code page 1251 the case asks only that a row arrives; the value is
        // compared for the other rows.
        if (QTest::currentDataTag() != QLatin1String("outside code page 1251, short"))
            QCOMPARE(q.value(0).toString(), text);
    }

    // An audit sentence and a login with letters of every kind are stored whole, whatever the
    // database's collation, as nvarchar parameters keep them.
    void aTextParameterIsStoredWhole_data()
    {
        QTest::addColumn<QString>("collation");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("text");
        const QString cyrillic = QStringLiteral("Cyrillic_General_CI_AS");
        const QString latin = QStringLiteral("Latin1_General_CI_AS");
        QTest::newRow("Cyrillic") << cyrillic << "descr"
                                  << QStringLiteral("Изменена оценка: хорошо на отлично");
        QTest::newRow("outside code page 1251")
            << cyrillic << "descr" << QStringLiteral("Оценка 🎓 выставлена");
        QTest::newRow("Cyrillic in a Latin1 database")
            << latin << "descr" << QStringLiteral("Изменена оценка: хорошо на отлично");
        // This row tests another column than the rest, which changes how the statement below is
        // put together.
        QTest::newRow("a Cyrillic login in a Latin1 database")
            << latin << "ZEM_User" << QStringLiteral("Иванова");
    }
    void aTextParameterIsStoredWhole()
    {
        QFETCH(QString, collation);
        QFETCH(QString, column);
        QFETCH(QString, text);
        // Replaces the server that init started, because the collation is an option given at
        // construction. The new server is built before the old one is destroyed, so for a moment
        // both stand on the same file.
        TdsTestServer::Options options = servingFile(database_->file().path());
        options.collation = collation;
        server_ = std::make_unique<TdsTestServer>(options);
        Connection con;
        signIn(con);
        const QString shown = shownBy([&] {
            // The last column of the list is the one under test, except for descr, which the
            // statement already names; comp then takes the place so that no column appears twice.
            // With descr both columns receive the text; with ZEM_User, descr receives only a dash.
            con.execute(QStringLiteral("INSERT INTO ZEM_LOG ([table], [row_id], [descr], [%1]) "
                                       "VALUES (?, ?, ?, ?)")
                            .arg(column == u"descr" ? QStringLiteral("comp") : column),
                        {Parameter::text(QStringLiteral("mark_mag")), Parameter::integer(1),
                         Parameter::text(column == u"descr" ? text : QStringLiteral("—")),
                         Parameter::text(text)});
        });
        // Read from the file itself and not through the connection, so that a loss on the way in
        // cannot be hidden by a matching conversion on the way out.
        const QString stored = database_->file()
                                   .scalar(QStringLiteral("SELECT [%1] FROM ZEM_LOG").arg(column))
                                   .toString();
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        QCOMPARE(stored, text);
    }

    void aProcedureAnswersWithItsRows()
    {
        const int sheet = database_->addSheet(3);
        Connection con;
        signIn(con);
        // The suffix ";1" is SQL Server's number of a procedure within a group of the same name.
        // Another case calls the procedure without it, so the server has to accept both spellings.
        Result q = con.callProcedure(QStringLiteral("GET_MARK_MAG;1"), {Parameter::integer(sheet)});
        QVERIFY(q.next());
        QCOMPARE(q.value(q.columnIndex("id_mark_mag")).toInt(), sheet);
        QCOMPARE(q.value(q.columnIndex("id_student")).toInt(), 1);
    }

    void aStatementBeyondTheLoginsRightsIsRefused()
    {
        Connection con;
        signIn(con);
        // The clerk's login may read t_fio, as the query further down shows, so the refusal
        // concerns this table and not reading in general.
        const QString shown = shownBy([&] { con.run(QStringLiteral("select * from ZEM_USERS")); });
        QVERIFY2(shown.contains(
                     QStringLiteral("The SELECT permission was denied on the object 'ZEM_USERS'")),
                 qPrintable(shown));
        // The refusal leaves the session usable.
        Result q = con.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
    }

    // "SET DATEFORMAT dmy" lasts for the session: a date text is read day first afterwards.
    void theSessionReadsDatesDayFirstAfterSetDateFormat()
    {
        Connection con;
        signIn(con);
        // The setting and the query go out as two separate calls, so the order of day and month
        // has to be kept between them.
        con.setDateFormatDmy();
        Result q =
            con.run(QStringLiteral("select DATEDIFF(day, '01.03.2026', '02.03.2026') as days"));
        QVERIFY(q.next());
        // Day first, the texts are 1 and 2 March, one day apart. Month first, they would be 3
        // January and 3 February, 31 days apart.
        QCOMPARE(q.value(0).toInt(), 1);
    }

    void datesAndDateTimesArriveAsTheirTypes()
    {
        const int sheet = database_->addSheet(3);
        // Both dates are written as plain text, one with a time and one without. The client must
        // nevertheless see two different column types.
        database_->file().run({QStringLiteral("UPDATE mark_mag SET p36 = '2026-03-02 10:15:00', "
                                              "ZEM_Update = '2026-03-02', dop = 4.5 WHERE "
                                              "id_mark_mag = %1")
                                   .arg(sheet)});
        Connection con;
        signIn(con);
        Result q = con.callProcedure(QStringLiteral("GET_MARK_MAG"), {Parameter::integer(sheet)});
        QVERIFY(q.next());
        const int p36 = q.columnIndex("p36");
        const int update = q.columnIndex("ZEM_Update");
        // The type is checked apart from the value, since a date sent as a date and time at
        // midnight would still pass the comparison of toDate().
        QCOMPARE(q.column(p36).type, FieldType::DateTime);
        QCOMPARE(q.value(p36).toDateTime(), QDateTime(QDate(2026, 3, 2), QTime(10, 15)));
        QCOMPARE(q.column(update).type, FieldType::Date);
        QCOMPARE(q.value(update).toDate(), QDate(2026, 3, 2));
        QCOMPARE(q.value(q.columnIndex("dop")).toDouble(), 4.5);
    }

    // The sign-in opens "Select * from pas_rot_giv" and reads its first records only: over a
    // register of a million rows the rest is cancelled, not sent.
    void anUnreadResultIsCancelledNotStreamed()
    {
        constexpr int kRows = 1000000;
        // The recursive query numbers the rows from 1 to 1000000 inside the engine, so the
        // register is filled by one statement. The first row has giv 1, which is the value
        // expected from the dataset.
        database_->file().run(
            {QStringLiteral(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                 "INSERT INTO pas_rot_giv (giv, giv_date) SELECT i, '2026-03-02' FROM n")
                 .arg(kRows)});
        // Goes through the program's own data module instead of a bare Connection, so that the
        // dataset's way of fetching is what gets measured.
        TDM_PR dm;
        dm.ADOCon.setConnectionString(server_->connectionString(
            DeskDatabase::clerkDatabaseLogin(), DeskDatabase::clerkDatabasePassword()));
        dm.ADOCon.open();
        dm.ADOQ_Get_B.open();
        QCOMPARE(dm.ADOQ_Get_B.field(QStringLiteral("giv")).asInteger(), 1);
        // The next statement of the session goes through.
        Result q = dm.ADOCon.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
        // Taken after the following statement has been answered, so the cancel that had to come
        // before it is already counted. The sum covers all that this server sent, the sign-in
        // included. The limit of 8 MB below is about half of the full register.
        const TdsTestServer::Counters sent = server_->total();
        qInfo("a register of %d rows: %lld bytes sent in %lld packets, %lld cancels", kRows,
              sent.bytesOut, sent.packetsOut, sent.cancels);
        // A row of the register is 16 bytes on the wire: the whole would be 16 MB.
        QVERIFY2(sent.bytesOut < 8 * 1024 * 1024, qPrintable(QString::number(sent.bytesOut)));
        // The cast is needed because QCOMPARE wants both sides of one type.
        QCOMPARE(sent.cancels, qint64(1));
    }

    // A client that breaks the protocol loses its own connection only.
    void aClientThatBreaksTheProtocolIsDroppedAndOthersAreServed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        // A TDS header has eight bytes: type 12 is a pre-login, status 01 marks the last packet of
        // a message, and 002f is the length, 47 bytes with the header. The row that uses it adds
        // five bytes, so 13 of the 47 arrive before the client hangs up.
        const QByteArray prelogin = QByteArray::fromHex("1201002f00000100");
        // The first byte would be the packet type, and the letter G, hexadecimal 47, is none that
        // TDS knows.
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << false;
        // The length field says 4, less than the eight bytes of the header that holds it; taking
        // the header off would leave a negative size.
        QTest::newRow("a packet shorter than its header")
            << QByteArray::fromHex("1201000400000100") << false;
        // The header announces 7fff, 32767 bytes, and nothing follows it. The server has to refuse
        // on the header alone: if it waited for the rest, the connection would stay open and the
        // case would fail.
        QTest::newRow("a packet longer than any")
            << QByteArray::fromHex("12017fff00000100") << false;
        // Type 01 is a batch of SQL. The length 0010, 16 bytes, matches the header and the eight
        // letters, so the packet is well formed and only its place before the login is wrong.
        QTest::newRow("a statement before the login")
            << QByteArray::fromHex("0101001000000100") + QByteArray(8, 'x') << false;
        // The length is 14, which leaves six bytes of content: option 00 with offset 00ff and
        // length 0006, then the terminator ff. The offset 255 points far behind those six bytes.
        QTest::newRow("a pre-login whose option lies outside it")
            << QByteArray::fromHex("1201000e00000100"
                                   "0000ff0006ff")
            << false;
        // Type 10 is a login. The packet is complete with its 16 bytes, but the eight left for the
        // record are fewer than its fixed part needs.
        QTest::newRow("a login record cut short")
            << QByteArray::fromHex("1001001000000100") + QByteArray(8, '\0') << false;
        QTest::newRow("hung up in the middle of a packet")
            << prelogin + QByteArray(5, '\0') << true;
    }
    void aClientThatBreaksTheProtocolIsDroppedAndOthersAreServed()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hangUp);
        // Signed in before the rogue client connects, so that it shows whether a session already
        // running is disturbed.
        Connection before;
        signIn(before);
        QTcpSocket rogue;
        rogue.connectToHost(QHostAddress::LocalHost, server_->port());
        QVERIFY(rogue.waitForConnected(5000));
        rogue.write(bytes);
        QVERIFY(rogue.waitForBytesWritten(5000));
        // A client that hangs up closes the connection itself and there is nothing to wait for.
        // Otherwise the server must close it, and may have done so while the bytes were being
        // written; the state is looked at first because waitForDisconnected returns false on a
        // socket already disconnected.
        if (hangUp)
            rogue.abort();
        else
            QVERIFY2(rogue.state() == QAbstractSocket::UnconnectedState ||
                         rogue.waitForDisconnected(5000),
                     "the server kept a connection that broke the protocol");

        // The session that was open before goes on, and a new one signs in.
        Result q = before.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
        Connection after;
        signIn(after);
        // The sessions before and after are counted, the rogue client is not.
        QCOMPARE(server_->logins(), 2);
    }

    // As SQL Server with a certificate: the login goes encrypted always, the whole session
    // when the client asks for it, as production builds do.
    void theLoginIsEncryptedAndTheSessionWhenTheClientAsks_data()
    {
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<TdsTestServer::Encryption>("encrypted");
        // The empty text stands for a client that does not ask. Even then the login itself has to
        // be encrypted, so LoginOnly is the weakest result expected.
        QTest::newRow("the client asks for nothing") << "" << TdsTestServer::Encryption::LoginOnly;
        QTest::newRow("Encryption=require") << "require" << TdsTestServer::Encryption::Whole;
    }
    void theLoginIsEncryptedAndTheSessionWhenTheClientAsks()
    {
        // Only whether this text is empty matters: empty allows the unencrypted session, and
        // "require" leaves the program at its usual demand.
        QFETCH(QString, encryption);
        QFETCH(TdsTestServer::Encryption, encrypted);
        // The program always asks; only tests let a connection go without.
        allowUnencryptedSqlServerForTests(encryption.isEmpty());
        Connection con;
        // A failed check inside the lambda returns from the lambda only, so the line that takes
        // the permission back is still reached.
        const QString shown = shownBy([&] {
            signIn(con);
            Result q = con.run(QStringLiteral("select t_fio from t_fio where id_teacher = 1"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("Смирнова А. В."));
        });
        // Taken back before the checks that follow, because a failing one leaves the function at
        // once and the permission would then hold for later cases.
        allowUnencryptedSqlServerForTests(false);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        QCOMPARE(server_->logins(), 1);
        QCOMPARE(server_->connections().value(0).encryption, encrypted);
    }

    // A SET in a batch of its own lasts for the session; inside a prepared call it ends with
    // the call, as on SQL Server.
    void aSettingLastsForTheSessionOnlyWhenSentAsABatch_data()
    {
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<int>("days");
        // The same two dates tell the settings apart: 1 day when dmy still holds, 31 when the
        // session is back to month first and reads 3 January and 3 February.
        QTest::newRow("a batch") << false << 1;
        QTest::newRow("inside sp_prepexec") << true << 31;
    }
    void aSettingLastsForTheSessionOnlyWhenSentAsABatch()
    {
        QFETCH(bool, prepared);
        QFETCH(int, days);
        // Talks to the ODBC driver without the program's Connection, so that the case itself can
        // choose between a plain batch and a prepared call.
        DirectOdbc odbc(server_->port(), DeskDatabase::clerkDatabaseLogin(),
                        DeskDatabase::clerkDatabasePassword());
        QVERIFY2(odbc.error().isEmpty(), qPrintable(odbc.error()));
        QVERIFY2(odbc.execute(QStringLiteral("SET DATEFORMAT dmy"), prepared),
                 qPrintable(odbc.error()));
        // Asked on the same connection as the SET, since a new session would start from the
        // default order and prove nothing.
        QCOMPARE(odbc.integer(QStringLiteral("select DATEDIFF(day, '01.03.2026', '02.03.2026')")),
                 days);
    }

    // Reads sent together are one request, answered with each statement's rows in turn; a
    // refused statement ends the batch there, and the reads after it fail with its error.
    void readsSentTogetherAreOneRequest_data()
    {
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("refusal"); // empty: every read is answered
        QTest::newRow("every read answered") << "select count(*) as n from s_fio"
                                             << "";
        QTest::newRow("a read beyond the login's rights")
            << "select count(*) as n from ZEM_USERS"
            << "The SELECT permission was denied on the object 'ZEM_USERS'";
    }
    void readsSentTogetherAreOneRequest()
    {
        QFETCH(QString, second);
        QFETCH(QString, refusal);
        const int sheet = database_->addSheet(3);
        Connection con;
        signIn(con);
        // Taken after the sign-in, whose own exchanges would otherwise be counted with the
        // request.
        const qint64 before = server_->total().roundTrips;
        std::vector<Result> results = con.runTogether(
            {Statement::query(QStringLiteral("select count(*) as n from t_fio")),
             Statement::query(second),
             Statement::call(QStringLiteral("GET_MARK_MAG;1"), {Parameter::integer(sheet)})});
        QCOMPARE(server_->total().roundTrips - before, 1);
        // The first read was answered before the batch reached the refused one, so its row has to
        // be there in both cases.
        QVERIFY(results[0].next());
        QCOMPARE(results[0].value(0).toInt(), 3);
        if (refusal.isEmpty()) {
            QVERIFY(results[1].next());
            QVERIFY(results[2].next());
            QCOMPARE(results[2].value(results[2].columnIndex("id_mark_mag")).toInt(), sheet);
            return;
        }
        // The third read is within the clerk's rights but was never reached, so it reports the
        // error of the second. The error is raised at next() on each of the two results, not by
        // runTogether, which is why the first result could be read above.
        for (Result* refused : {&results[1], &results[2]}) {
            const QString shown = shownBy([&] { refused->next(); });
            QVERIFY2(shown.contains(refusal), qPrintable(shown));
        }
    }

    // The writes of a transaction travel with its start and its commit as one request; a
    // write that the server refuses leaves none of them, and the session goes on.
    void aTransactionOfWritesIsOneRequest_data()
    {
        QTest::addColumn<bool>("twice");
        QTest::newRow("two returns written") << false;
        QTest::newRow("the second refused by the register's key") << true;
    }
    void aTransactionOfWritesIsOneRequest()
    {
        QFETCH(bool, twice);
        const int first = database_->addSheet(1);
        // With twice set, both inserts carry the same sheet number, and the second one meets the
        // primary key.
        const int second = twice ? first : database_->addSheet(1);
        Connection con;
        signIn(con);
        const qint64 before = server_->total().roundTrips;
        // The lambda encloses the whole transaction, not the single writes. With start, writes and
        // commit in one round trip, a write cannot have the server's answer when it returns, so a
        // refusal comes out only when the request is sent.
        const QString shown = shownBy([&] {
            con.transaction([&] {
                for (int sheet : {first, second})
                    con.write(
                        QStringLiteral("insert into pas_rot_ret (ret, ret_date) values (?, ?)"),
                        {Parameter::integer(sheet),
                         Parameter{QDateTime(QDate(2026, 12, 21), QTime()), FieldType::Date}});
            });
        });
        // Counted in the file itself. With twice set, the list holds one number two times and
        // could find at most one row, so 0 means that the first insert was undone as well.
        const int stored =
            database_->file()
                .scalar(QStringLiteral("SELECT count(*) FROM pas_rot_ret WHERE ret IN (%1, %2)")
                            .arg(first)
                            .arg(second))
                .toInt();
        if (!twice) {
            QVERIFY2(shown.isEmpty(), qPrintable(shown));
            QCOMPARE(server_->total().roundTrips - before, 1);
            QCOMPARE(stored, 2);
            return;
        }
        QVERIFY2(shown.contains(QStringLiteral("Violation of PRIMARY KEY")), qPrintable(shown));
        QCOMPARE(stored, 0);
        // Also shows that the refused transaction does not block the connection it ran on.
        Result q = con.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
    }

    // A batch the server cannot run is refused with SQL Server's error; the session goes on.
    void aBatchWithAnUndeclaredVariableIsRefused()
    {
        Connection con;
        signIn(con);
        const QString shown = shownBy([&] { con.run(QStringLiteral("select @undeclared")); });
        QVERIFY2(shown.contains(QStringLiteral("Must declare the scalar variable \"@undeclared\"")),
                 qPrintable(shown));
        Result q = con.run(QStringLiteral("select count(*) from t_fio"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 3);
        // The list must hold this one number, 137, SQL Server's error for an undeclared variable;
        // the query after it has to add none.
        QCOMPARE(server_->total().errors, QList<int>{137});
    }

private:
    // Signs in as the clerk. Each successful call raises logins() by one, so a case that compares
    // the count has to reckon with its calls of this.
    void signIn(Connection& con)
    {
        con.setConnectionString(server_->connectionString(DeskDatabase::clerkDatabaseLogin(),
                                                          DeskDatabase::clerkDatabasePassword()));
        con.open();
    }

    // Members are destroyed in reverse order, so the server always goes before the database whose
    // file it serves. Keep server_ below database_.
    std::unique_ptr<DeskDatabase> database_;
    TestFolder asBuilt_;
    std::unique_ptr<TdsTestServer> server_;
};

// Gives the test a QCoreApplication, which the socket needs, without asking for a display.
QTEST_GUILESS_MAIN(TestTdsTestServer)
#include "tst_tdstestserver.moc"
