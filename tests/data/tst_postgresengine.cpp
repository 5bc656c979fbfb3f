// PostgreSQL over libpq, against a server the test starts itself: the statements the client
// writes in PostgreSQL's form, typed values and Cyrillic text both ways, the deployment
// scripts' rights as the server enforces them, and the faults of a real server.
#include "PostgresServer.h"
#include "ShownError.h"
#include "data/Connection.h"
#include "data/DM.h"
#include "data/Error.h"
#include "data/postgresql/PostgresEngine.h"

#include <QtTest>
#include <algorithm>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Exercises the client's PostgreSQL engine against a live server, one fresh database for each test
// run. A template database is built once from the deployment scripts and a few seed rows; each
// test or data row then gets its own copy, which is dropped afterwards. Tests open connections as
// the clerk, the bootstrap role or the superuser, act through them, and check what was stored
// through the server helper rather than the connection under test. The server is shared by the
// whole run, so a test that stops it has to start it again.
const QString kTemplate = QStringLiteral("zem_template");
// The role used before a clerk is known: signInMessage calls GET_USER under it, while
// rightsAreTheServers expects it to be refused the grades, the history and the sign-in tables.
const QString kBootstrap = QStringLiteral("zem_start");
// serverGoneAtSignIn searches the shown error for this very text, so it must stay distinctive
// enough not to occur in a message by chance.
const QString kBootstrapPassword = QStringLiteral("start-Пароль-1");
// The clerk script creates this role for the login "clerk". The history test expects it in
// db_login, and also spells it out as "(zem_u1)" in the text it looks for, so the two change
// together.
const QString kClerkRole = QStringLiteral("zem_u1");
const QString kClerkPassword = QStringLiteral("clerk-db-password");

// How a statement reaches the server: alone, read or written, sent with others, as a
// transaction's write, or as a function's call.
enum class Path { Read, Write, Together, Transaction, Function };

} // namespace

class TestPostgresEngine : public QObject {
    Q_OBJECT

private:
    // Stays null when initTestCase skips the run, which is why cleanup() tests it before use.
    std::unique_ptr<PostgresServer> server_;
    // Name of the running test's own database. connect() and the checks through server_ read it,
    // so it is meaningful only after init().
    QString database_;
    // Counts up over the whole run and is not reset, so names go zem_1, zem_2 and so on, and a
    // database that could not be dropped does not block the next one.
    int databases_ = 0;

    // Opens a session in the current test's database; a failed open throws and so fails the test.
    // The caller owns the connection and should let it go before the test function returns,
    // because PostgreSQL does not drop a database that still has sessions unless forced.
    std::unique_ptr<Connection> connect(const QString& login, const QString& password)
    {
        auto c = std::make_unique<Connection>();
        c->setConnectionString(server_->connectionString(database_, login, password));
        c->open();
        return c;
    }
    std::unique_ptr<Connection> asClerk() { return connect(kClerkRole, kClerkPassword); }
    // The superuser passes the server's rights checks, so this suits tests that create tables or
    // end other sessions, and says nothing about what a clerk may do.
    std::unique_ptr<Connection> asOwner()
    {
        return connect(QStringLiteral("postgres"), server_->superuserPassword());
    }

    // The time by which get_user counts the attempts: the owner's to set, nobody else's.
    void setServerClock(const QDateTime& now)
    {
        // Replaces zem_now() in this test's database only. The digits of the given time are
        // written with +00 after them, without conversion: 09:00 becomes 09:00 UTC whatever the
        // machine's time zone. Reading signed_at back AT TIME ZONE 'UTC' then gives the same
        // digits.
        server_->run(database_,
                     {QStringLiteral("CREATE OR REPLACE FUNCTION zem_now() RETURNS timestamptz "
                                     "LANGUAGE sql STABLE AS $$ SELECT timestamptz '%1+00' $$")
                          .arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))});
    }
    // get_user's message for a password as the client sends it, from the bootstrap role.
    QString signInMessage(const QString& login, const QString& password)
    {
        // The digest is upper-case hexadecimal MD5 over the password's Windows-1251 bytes, not its
        // UTF-8 ones: "Неверный-1" is hashed as 10 bytes, where UTF-8 would have 18. The server
        // does the conversion, and apostrophes are doubled because the password is pasted into a
        // literal.
        const QString digest =
            server_
                ->scalar(database_, QStringLiteral("SELECT upper(md5(convert_to('%1', 'WIN1251')))")
                                        .arg(QString(password).replace("'", "''")))
                .toString();
        // Each attempt signs in anew, so a count of failures can build up only in the database,
        // not in the session.
        auto c = connect(kBootstrap, kBootstrapPassword);
        // Parameters go by position. The program, address and computer given here are the values
        // repeatedWrongPasswordsCloseTheLogin later finds in zem_signin.
        Result r = c->callProcedure(
            "GET_USER",
            {Parameter::text(login), Parameter::text(digest), Parameter::null(FieldType::Text),
             Parameter::text("ZEM 19"), Parameter::text("10.0.0.5"), Parameter::text("DEAN-PC"),
             Parameter::text(login), Parameter::text("0"), Parameter::text("4")});
        // Told apart from an empty message, since an accepted sign-in returns a row whose message
        // is empty.
        if (!r.next())
            return QStringLiteral("(no row)");
        // Column 4 holds the text for the clerk; the tests compare it whole, or as empty for
        // success.
        return r.value(4).toString();
    }

    // The session's own prepared statements of this text (pg_prepared_statements shows a
    // session only its own): how many, and how many times they were run.
    std::pair<int, int> preparedRuns(Connection& c, const QString& sql)
    {
        // The view keeps a statement's text as it was sent, so the search is for the translated
        // form with $1 in place of the question mark. Each run uses either a generic or a custom
        // plan, so their sum is the number of runs; coalesce turns the sum over no rows into 0.
        // Filtering by text keeps this query itself out of the count.
        Result r = c.run("SELECT count(*), coalesce(sum(generic_plans + custom_plans), 0) "
                         "FROM pg_prepared_statements WHERE statement = ?",
                         {Parameter::text(postgresStatement(sql))});
        r.next();
        return {int(r.value(0).toLongLong()), int(r.value(1).toLongLong())};
    }
    // Returns the id the query found, or -1 when there is no row, a value that no seeded
    // estimation has.
    int estimationOf(Connection& c, const QString& sql, int id)
    {
        Result r = c.run(sql, {Parameter::integer(id)});
        return r.next() ? int(r.value(0).toLongLong()) : -1;
    }

private slots:
    // Runs once before the tests. A skip here skips every test of the class, so a machine without
    // PostgreSQL reports a skip and not failures.
    void initTestCase()
    {
        if (!PostgresServer::available())
            QSKIP("PostgreSQL 15 is not installed (scripts/setup-debian installs it)");
        server_ = std::make_unique<PostgresServer>();
        // init() copies this database, so whatever is added to it below is the starting state of
        // each test.
        server_->createDatabase(kTemplate);
        // The order matters: the functions are created over the tables, and the scripts for logins
        // and rights that follow refer to both.
        for (const char* script : {"01-schema.sql", "02-functions.sql"})
            server_->runScript(kTemplate, QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/") + script);
        server_->runScript(
            kTemplate, QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/03-logins.sql"),
            {"BootstrapLogin=" + kBootstrap, "BootstrapPassword=" + kBootstrapPassword});
        server_->runScript(kTemplate,
                           QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/05-return-rights.sql"));
        // Two passwords are set here. "Секрет-1" is the one the clerk types and signInMessage
        // sends; kClerkPassword belongs to the database role that asClerk() connects with.
        server_->runScript(kTemplate, QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/04-add-clerk.sql"),
                           {"ClerkLogin=clerk", "ClerkPassword=Секрет-1",
                            "ClerkDbLogin=" + kClerkRole, "ClerkDbPassword=" + kClerkPassword});
        // The tests lean on these exact rows: one sheet with id 1, teacher 2 and no grade yet, two
        // estimations, and a sheet given out but not returned, so that one return with key 1 can
        // be inserted and a second one is a duplicate. Changing a row here changes expected values
        // throughout the class.
        server_->run(kTemplate,
                     {"INSERT INTO \"group\" VALUES (1, 'ИВТ-21')",
                      "INSERT INTO s_fio VALUES (1, 'Петров Иван Сергеевич')",
                      "INSERT INTO t_fio VALUES (1, 'Смирнова А. В.'), (2, 'Андреев П. К.')",
                      "INSERT INTO semester VALUES (1, 'Осенний 2026/27')",
                      "INSERT INTO gr_sem_disc_exam VALUES (1, 'Математический анализ')",
                      "INSERT INTO examination VALUES (1, 'Экзамен')",
                      "INSERT INTO estimation VALUES (1, 'отлично'), (2, 'хорошо')",
                      "INSERT INTO ee VALUES (1, 1), (2, 1)",
                      "INSERT INTO f_est VALUES (1, 'Ведомость'), (2, 'Экзаменационный лист')",
                      "INSERT INTO mark_mag (id_group, id_student, id_examination, "
                      "id_discipline, id_semester, id_teacher, id_f_est) "
                      "VALUES (1, 1, 1, 1, 1, 2, 1)",
                      "INSERT INTO pas_rot_giv (giv, giv_date) VALUES (1, '2026-03-02')",
                      "INSERT INTO mm_user SELECT id_login, 1 FROM zem_users"});
    }
    void cleanupTestCase() { server_.reset(); }

    // Called by QtTest before each data row as well as each plain test, so the rows of a
    // data-driven test do not see each other's changes.
    void init()
    {
        database_ = QStringLiteral("zem_%1").arg(++databases_);
        // PostgreSQL refuses to copy a template that has other sessions connected, so nothing may
        // stay connected to kTemplate once initTestCase is done.
        server_->createDatabase(database_, kTemplate);
    }
    // Also runs after a failed test. With the server down there is nothing to connect to, and the
    // drop is left out.
    void cleanup()
    {
        if (server_ && server_->running())
            server_->dropDatabase(database_);
    }

    // Each row gives a statement in the client's own spelling and the exact text expected from
    // postgresStatement, spaces included.
    void statementsInPostgresForm_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("expected");
        // Question marks are numbered from $1 in the order they stand.
        QTest::newRow("parameters") << "select * from mm_user where id_login = ? and x = ?"
                                    << "select * from mm_user where id_login = $1 and x = $2";
        // A bracketed name becomes a quoted one, which a reserved word such as group needs; the
        // double space shows that the rest of the text is left alone.
        QTest::newRow("brackets") << "SELECT  * FROM [group]"
                                  << "SELECT  * FROM \"group\"";
        // Names in brackets are lowered when quoted: PostgreSQL folds unquoted names to lower case
        // but takes quoted ones literally, so "ZEM_User" would not find the column zem_user.
        // Unquoted ZEM_LOG can stay as it is.
        QTest::newRow("mixed case") << "insert into ZEM_LOG ([table], [ZEM_User]) values (?, ?)"
                                    << "insert into ZEM_LOG (\"table\", \"zem_user\") values "
                                       "($1, $2)";
        // Text inside a literal is copied as it stands, and its question mark takes no number: the
        // first one outside it is still $1.
        QTest::newRow("literal") << "SELECT '[a] ?', ? FROM t"
                                 << "SELECT '[a] ?', $1 FROM t";
        // A doubled apostrophe does not end the literal; if it did, the question mark after it
        // would be numbered and the real parameter would become $2.
        QTest::newRow("doubled quote") << "SELECT 'it''s ?', ?"
                                       << "SELECT 'it''s ?', $1";
        // A name already in double quotes keeps its case and its question mark. Inside brackets,
        // ]] stands for a single ], so [a]]b] names a]b.
        QTest::newRow("quoted name") << "SELECT \"A?\" FROM [a]]b]"
                                     << "SELECT \"A?\" FROM \"a]b\"";
        // A comment lasts to the line break, and translation resumes on the next line.
        QTest::newRow("comment") << "SELECT 1 -- [x] ?\n, ?"
                                 << "SELECT 1 -- [x] ?\n, $1";
        // A bracket that is never closed is passed on unchanged, which leaves it to the server to
        // report the syntax error.
        QTest::newRow("open bracket") << "SELECT [x"
                                      << "SELECT [x";
        // Both forms of dollar quoting are covered, bare $$ and a tagged $f$. Only the same tag
        // ends the quoted text, and numbering goes on after it.
        QTest::newRow("dollar quoted") << "SELECT $$a[1] ?$$, ?, $f$[x]$f$, [y]"
                                       << "SELECT $$a[1] ?$$, $1, $f$[x]$f$, \"y\"";
        // An opening $$ with no partner quotes nothing, so the bracketed name behind it is still
        // translated.
        QTest::newRow("dollar without end") << "SELECT $$ [x]"
                                            << "SELECT $$ \"x\"";
    }
    void statementsInPostgresForm()
    {
        QFETCH(QString, sql);
        QFETCH(QString, expected);
        QCOMPARE(postgresStatement(sql), expected);
    }

    // Port 0 in the last three rows stands for a port that was written but cannot be used, as
    // opposed to one left out, which gives 5432.
    void dataSourceNamesHostAndPort_data()
    {
        QTest::addColumn<QString>("dataSource");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("default port") << "pg:db.example"
                                      << "db.example" << 5432;
        // The prefix is recognised in either case.
        QTest::newRow("port") << "PG:10.0.0.5:6543"
                              << "10.0.0.5" << 6543;
        // The colons inside the brackets belong to the address; only the one after the closing
        // bracket starts the port, and the host comes back without brackets.
        QTest::newRow("ipv6") << "pg:[::1]:5433"
                              << "::1" << 5433;
        QTest::newRow("port not a number") << "pg:host:x"
                                           << "host" << 0;
        // Ports end at 65535, so 70000 is refused rather than cut down to 16 bits, which would
        // give 4464.
        QTest::newRow("port too large") << "pg:host:70000"
                                        << "host" << 0;
        QTest::newRow("empty port") << "pg:host:"
                                    << "host" << 0;
    }
    void dataSourceNamesHostAndPort()
    {
        QFETCH(QString, dataSource);
        QFETCH(QString, host);
        QFETCH(int, port);
        // A source with a bad port still counts as PostgreSQL's: the prefix alone decides the
        // engine, and the port is judged afterwards.
        QVERIFY(PostgresEngine::isDataSource(dataSource));
        const PostgresAddress a = postgresAddress(dataSource);
        QCOMPARE(a.host, host);
        QCOMPARE(a.port, port);
    }

    void badDataSourceIsRefusedBeforeConnecting()
    {
        Connection c;
        // The prefix is there but the host is empty. The message must show the form expected, and
        // the connection must stay closed.
        c.setConnectionString("Data Source=pg:;Initial Catalog=zem;User ID=u;Password=p");
        QVERIFY(shownBy([&] { c.open(); }).contains("pg:СЕРВЕР:ПОРТ"));
        QVERIFY(!c.isOpen());
        // A SQL Server name is never taken for PostgreSQL.
        QVERIFY(!PostgresEngine::isDataSource("SERVER\\SQLEXPRESS"));
        // The comma before the port is SQL Server's form; without the prefix an address belongs to
        // the other engine even though it has a port.
        QVERIFY(!PostgresEngine::isDataSource("127.0.0.1,1433"));
    }

    void valuesTravelTypedBothWays()
    {
        auto c = asOwner();
        c->execute("CREATE TABLE t (i integer, b bigint, f double precision, s varchar(60), "
                   "d date, ts timestamp(3), ok boolean)");
        // A varchar(60) counts characters, not bytes: these 60 letters take 120 bytes in UTF-8 and
        // must still fit.
        const QString cyrillic = QString(60, QChar(0x0416)); // Ж, the column's full width
        // The values sit where a narrower type would show: 5,000,000,000 does not fit in 32 bits,
        // 1.25 is exact in binary so it can be compared for equality, and the time carries
        // milliseconds. The date is given as a date with a time, and only its day is to be stored.
        c->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, true)",
                   {Parameter::integer(-7), Parameter::integer(5'000'000'000LL),
                    Parameter{1.25, FieldType::Float}, Parameter::text(cyrillic),
                    Parameter{QDateTime(QDate(2026, 3, 2), QTime()), FieldType::Date},
                    Parameter::dateTime(QDateTime(QDate(2026, 3, 2), QTime(10, 30, 5, 123)))});
        Result r = c->run("SELECT * FROM t");
        QVERIFY(r.next());
        QCOMPARE(r.column(0).type, FieldType::Integer);
        QCOMPARE(r.value(0).toLongLong(), -7);
        QCOMPARE(r.value(1).toLongLong(), 5'000'000'000LL);
        QCOMPARE(r.column(2).type, FieldType::Float);
        QCOMPARE(r.value(2).toDouble(), 1.25);
        // The size reported is the declared width in characters, not the 120 bytes of the value.
        QCOMPARE(r.column(3).size, 60);
        QCOMPARE(r.value(3).toString(), cyrillic);
        QCOMPARE(r.column(4).type, FieldType::Date);
        QCOMPARE(r.value(4).toDate(), QDate(2026, 3, 2));
        QCOMPARE(r.column(5).type, FieldType::DateTime);
        QCOMPARE(r.value(5).toDateTime(), QDateTime(QDate(2026, 3, 2), QTime(10, 30, 5, 123)));
        // A boolean arrives as a number, 1 for true.
        QCOMPARE(r.value(6).toLongLong(), 1);
        QVERIFY(!r.next());
        // Typed nulls, and a text one character too long refused by the server.
        c->execute("INSERT INTO t (i, s, d) VALUES (?, ?, ?)",
                   {Parameter::null(FieldType::Integer), Parameter::null(FieldType::Text),
                    Parameter::null(FieldType::Date)});
        QCOMPARE(c->run("SELECT count(*) FROM t WHERE i IS NULL AND s IS NULL").next(), true);
        // One letter more makes 61: the server has to refuse the text, and neither side may cut it
        // silently.
        QVERIFY(shownBy([&] {
                    c->execute("INSERT INTO t (s) VALUES (?)", {Parameter::text(cyrillic + "Ж")});
                }).contains("too long"));
    }

    void dateTextsAreReadDayFirstAfterSignIn()
    {
        auto c = asClerk();
        QCOMPARE(c->run("SELECT CAST('02.03.2026' AS date)").next(), true);
        {
            Result r = c->run("SELECT CAST('02.03.2026' AS date)");
            r.next();
            // Before the setting is made, the session reads the month first, so 02.03.2026 is 3
            // February.
            QCOMPARE(r.value(0).toDate(), QDate(2026, 2, 3));
        }
        // The same text in the same session becomes 2 March once this is called, so the order of
        // the two reads is the point of the test.
        c->setDateFormatDmy();
        Result r = c->run("SELECT CAST('02.03.2026' AS date)");
        r.next();
        QCOMPARE(r.value(0).toDate(), QDate(2026, 3, 2));
    }

    void dayDifferenceCountsDayBoundaries()
    {
        auto c = asClerk();
        // The engine supplies the SQL for the difference, with the placeholders passed in as its
        // operands; the earlier date goes first.
        const QString sql = "select " + c->engine().dayDifference("?", "?") + " as diffdate";
        Result r = c->run(sql, {Parameter{QDate(2026, 2, 27), FieldType::Date},
                                Parameter{QDate(2026, 3, 2), FieldType::Date}});
        QVERIFY(r.next());
        // February 2026 has 28 days, so 27 February to 2 March crosses three midnights: to the
        // 28th, to the 1st and to the 2nd.
        QCOMPARE(r.value(0).toLongLong(), 3);
    }

    // Goes through the program's own data module instead of a bare connection: open() reads the
    // sheet by the parameter set before it, edit() and the field setters change the record, and
    // post() writes it back. The clerk's role may not select from mark_mag directly, so the stored
    // values are checked through server_.
    void gradeRecordIsEditableThroughGetMarkMag()
    {
        TDM_PR dm;
        dm.ADOCon.setConnectionString(
            server_->connectionString(database_, kClerkRole, kClerkPassword));
        dm.ADOCon.open();
        StoredProcedure& sp = dm.ADO_SP_Sort;
        sp.parameter("@id_mark_mag").value = 1;
        sp.open();
        QCOMPARE(sp.recordCount(), 1);
        // The seeded sheet has teacher 2, so the function must return the name that goes with that
        // id and not the id itself.
        QCOMPARE(sp.field("teacher").asString(), QString("Андреев П. К."));
        QCOMPARE(sp.field("Group").asString(), QString("ИВТ-21"));
        sp.edit();
        sp.field("p35").setAsString(QString(50, QChar(0x044F)));
        sp.field("id_estimation").setAsInteger(2);
        sp.post();
        const QList<QVariantList> rows =
            server_->rows(database_, "SELECT p35, id_estimation FROM mark_mag WHERE "
                                     "id_mark_mag = 1");
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0].toString(), QString(50, QChar(0x044F)));
        QCOMPARE(rows[0][1].toLongLong(), 2);
    }

    // Covers the refusal: GET_USER answers a wrong digest with a row, not an error, so the caller
    // has to look at column 4 for the message. Column 2 is 0 in that case.
    void signInHandsOutTheClerksRole()
    {
        auto c = connect(kBootstrap, kBootstrapPassword);
        Result r = c->callProcedure(
            "GET_USER",
            {Parameter::text("clerk"), Parameter::text("WRONG"), Parameter::null(FieldType::Text),
             Parameter::text("ZEM 19"), Parameter::text("127.0.0.1"), Parameter::text("PC"),
             Parameter::text("clerk"), Parameter::text("0"), Parameter::text("4")});
        QVERIFY(r.next());
        QCOMPARE(r.columnCount(), 6);
        QCOMPARE(r.value(4).toString(), QString("Неверно ввели логин или пароль."));
        QCOMPARE(r.value(2).toLongLong(), 0);
    }

    // The first column chooses the role: true for the bootstrap role, false for the clerk. Each
    // statement has to be refused, whether or not the rows it names exist.
    void rightsAreTheServers_data()
    {
        QTest::addColumn<bool>("bootstrap");
        QTest::addColumn<QString>("sql");
        QTest::newRow("bootstrap reads a grade") << true << "SELECT * FROM mark_mag";
        QTest::newRow("bootstrap opens a grade record") << true << "SELECT * FROM get_mark_mag(1)";
        QTest::newRow("bootstrap reads the clerks") << true << "SELECT * FROM zem_users";
        QTest::newRow("clerk reads the clerks") << false << "SELECT * FROM zem_users";
        // The audit table is empty at this point, which does not matter: PostgreSQL checks the
        // right before it looks for rows.
        QTest::newRow("clerk changes the audit")
            << false << "UPDATE zem_log SET descr = 'x' WHERE row_id = 1";
        QTest::newRow("clerk deletes the audit") << false << "DELETE FROM zem_log";
        // Rights on mark_mag are given column by column: aDirectUpdateIsKeptInTheServersHistory
        // shows the clerk may update id_estimation and p35, while id_student is refused.
        QTest::newRow("clerk changes a column the desk does not write")
            << false << "UPDATE mark_mag SET id_student = 1 WHERE id_mark_mag = 1";
        QTest::newRow("clerk reads grades directly") << false << "SELECT p35 FROM mark_mag";
        QTest::newRow("clerk changes the release")
            << false << "UPDATE zem_release SET current_release = 'x'";
        QTest::newRow("clerk hashes passwords")
            << false << "SELECT zem_password_hash('x', '\\x00', 1)";
        QTest::newRow("clerk deletes a return") << false << "DELETE FROM pas_rot_ret";
        QTest::newRow("clerk reads the history") << false << "SELECT * FROM mark_mag_history";
        QTest::newRow("clerk writes the history")
            << false
            << "INSERT INTO mark_mag_history (id_mark_mag, db_login, changed_at, db_transaction) "
               "VALUES (1, 'x', localtimestamp, '1')";
        QTest::newRow("clerk changes the history")
            << false << "UPDATE mark_mag_history SET db_login = 'x'";
        QTest::newRow("clerk deletes the history") << false << "DELETE FROM mark_mag_history";
        // Naming db_login in the insert is enough for a refusal. The audit insert in
        // clerkWritesWhatTheDeskWrites leaves it out and goes through.
        QTest::newRow("clerk names the audit row's login")
            << false
            << "INSERT INTO zem_log (\"table\", row_id, descr, db_login) "
               "VALUES ('mark_mag', 1, 'x', 'someone')";
        QTest::newRow("clerk changes the audit row's login")
            << false << "UPDATE zem_log SET db_login = 'someone'";
        QTest::newRow("clerk reads the sign-ins") << false << "SELECT * FROM zem_signin";
        QTest::newRow("clerk forgets the sign-ins") << false << "DELETE FROM zem_signin";
        // The refusal must read "permission denied". A role that could create functions here but
        // did not own this one would get "must be owner" instead, and the row would fail.
        QTest::newRow("clerk sets the sign-in clock")
            << false
            << "CREATE OR REPLACE FUNCTION zem_now() RETURNS timestamptz LANGUAGE sql "
               "AS $$ SELECT timestamptz '2000-01-01+00' $$";
        QTest::newRow("clerk names the audit row's time")
            << false
            << "INSERT INTO zem_log (\"table\", row_id, descr, log_time) "
               "VALUES ('mark_mag', 1, 'x', '2000-01-01')";
        QTest::newRow("clerk tries a sign-in")
            << false
            << "SELECT * FROM zem_signin_attempt('clerk', 'x', NULL, NULL, NULL, NULL, NULL, "
               "NULL, NULL)";
        QTest::newRow("clerk lifts a lock-out") << false << "SELECT zem_unlock_login('clerk')";
        QTest::newRow("bootstrap lifts a lock-out") << true << "SELECT zem_unlock_login('clerk')";
        QTest::newRow("bootstrap reads the answers") << true << "SELECT * FROM zem_signin_answer";
        // FOR UPDATE needs the right to update as well as to read. With both, a session could hold
        // the row locked and make other sign-ins wait.
        QTest::newRow("bootstrap holds a login's attempts")
            << true << "SELECT * FROM zem_signin_gate FOR UPDATE";
        QTest::newRow("bootstrap opens the clerks' roles") << true << "SELECT zem_sync_roles()";
        QTest::newRow("clerk rotates a secret") << false << "SELECT zem_role_secret()";
        QTest::newRow("bootstrap reads the history") << true << "SELECT * FROM mark_mag_history";
        QTest::newRow("bootstrap forgets the sign-ins") << true << "DELETE FROM zem_signin";
    }
    void rightsAreTheServers()
    {
        QFETCH(bool, bootstrap);
        QFETCH(QString, sql);
        // The sign-in stands outside shownBy, so a failure to connect fails the test and cannot
        // pass for the refusal expected below.
        auto c = bootstrap ? connect(kBootstrap, kBootstrapPassword) : asClerk();
        QVERIFY(shownBy([&] { c->run(sql); }).contains("permission denied"));
    }

    void clerkWritesWhatTheDeskWrites()
    {
        auto c = asClerk();
        // Uses the brackets and mixed case of the program's own SQL, so both the translation and
        // the clerk's insert rights on these five columns are needed for it to succeed.
        c->execute("insert into ZEM_LOG ([table], [row_id], [descr], [ZEM_User], [comp]) "
                   "values (?, ?, ?, ?, ?)",
                   {Parameter::text("mark_mag"), Parameter::integer(1),
                    Parameter::text("Оценка: «» → «отлично»"), Parameter::text("clerk"),
                    Parameter::text("PC\\127.0.0.1")});
        c->execute("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (?, ?)",
                   {Parameter::integer(1), Parameter{QDate(2026, 3, 2), FieldType::Date}});
        // The first return of sheet 1 went in just above; the same key again must be refused by
        // the table.
        const QString again = shownBy([&] {
            c->execute("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (?, ?)",
                       {Parameter::integer(1), Parameter{QDate(2026, 3, 2), FieldType::Date}});
        });
        QVERIFY(again.contains("duplicate key"));
        // shownBy gives only the text, so the insert is repeated with a catch to look at the
        // cause. This time the values are written into the statement, and the duplicate must be
        // recognised without parameters too.
        try {
            c->execute("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (1, '2026-03-02')");
            QFAIL("a second return was taken");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), DatabaseError::Cause::DuplicateKey);
        }
        QCOMPARE(server_->scalar(database_, "SELECT descr FROM zem_log").toString(),
                 QString("Оценка: «» → «отлично»"));
    }

    // Whoever changes a grade, the server keeps the row before and after with the role that
    // connected; the audit rows of the same transaction carry that role and transaction,
    // whatever the client wrote into them.
    void aDirectUpdateIsKeptInTheServersHistory()
    {
        auto c = asClerk();
        // Puts the grade's change and its audit row into one transaction, so both must carry the
        // same transaction number. The update after COMMIT runs alone and gets another.
        c->execute("BEGIN");
        QCOMPARE(c->execute("UPDATE mark_mag SET id_estimation = 2, p35 = 'Ж-1' "
                            "WHERE id_mark_mag = 1"),
                 1);
        c->execute("insert into ZEM_LOG ([table], [row_id], [descr], [ZEM_User], [comp]) "
                   "values (?, ?, ?, ?, ?)",
                   {Parameter::text("mark_mag"), Parameter::integer(1), Parameter::text("x"),
                    Parameter::text("another clerk"), Parameter::text("PC\\10.0.0.5")});
        c->execute("COMMIT");
        c->execute("UPDATE mark_mag SET p35 = NULL WHERE id_mark_mag = 1");

        // The ->> operator gives a field of the stored row as text, or NULL where the field was
        // null, hence the comparisons with strings below.
        const QList<QVariantList> history = server_->rows(
            database_, "SELECT db_login, host, old_values ->> 'id_estimation', "
                       "new_values ->> 'id_estimation', new_values ->> 'p35', "
                       "new_values ->> 'id_student', db_transaction, changed_at "
                       "FROM mark_mag_history WHERE id_mark_mag = 1 ORDER BY id_history");
        QCOMPARE(history.size(), 2);
        QCOMPARE(history[0][0].toString(), kClerkRole);
        QCOMPARE(history[0][1].toString(), QString("127.0.0.1"));
        QVERIFY(history[0][2].isNull());
        QCOMPARE(history[0][3].toString(), QString("2"));
        QCOMPARE(history[0][4].toString(), QString("Ж-1"));
        // id_student was not touched by the update, yet it is in the new values: the history holds
        // the row, not just the changed fields.
        QCOMPARE(history[0][5].toString(), QString("1"));
        QVERIFY(!history[0][7].isNull());
        QVERIFY(history[1][4].isNull());
        QVERIFY(history[0][6].toString() != history[1][6].toString());

        const QList<QVariantList> audit =
            server_->rows(database_, "SELECT zem_user, db_login, db_transaction FROM zem_log");
        QCOMPARE(audit.size(), 1);
        // The name the client sent is kept as sent; the true role stands beside it in db_login.
        QCOMPARE(audit[0][0].toString(), QString("another clerk"));
        QCOMPARE(audit[0][1].toString(), kClerkRole);
        QCOMPARE(audit[0][2].toString(), history[0][6].toString());

        // The DBA's queries: the story shows both changes and the audit row; both changes are
        // unaudited, the first too, since its transaction's audit row describes none of its
        // fields, and that row is listed as describing no change.
        const QString shown = server_->runScript(
            database_, QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/history-queries.sql"),
            {"Sheet=1", "Since="});
        // Each text is expected twice: a change appears once in the story and once among the
        // unaudited ones, and the audit row once in the story and once among the rows describing
        // no change.
        QCOMPARE(shown.count("id_estimation: NULL -> 2; p35: NULL -> Ж-1"), 2);
        QCOMPARE(shown.count("p35: Ж-1 -> NULL"), 2);
        QCOMPARE(shown.count("another clerk@PC\\10.0.0.5 (zem_u1)"), 2);
    }

    // Five wrong passwords of one login within 15 minutes close it, for the right password
    // too, until the window has passed; an unknown login is counted alike, so the refusal
    // tells no login.
    void repeatedWrongPasswordsCloseTheLogin_data()
    {
        QTest::addColumn<QString>("login");
        QTest::newRow("a clerk") << "clerk";
        QTest::newRow("an unknown login") << "nobody";
    }
    void repeatedWrongPasswordsCloseTheLogin()
    {
        QFETCH(QString, login);
        const QString wrong = QStringLiteral("Неверно ввели логин или пароль.");
        const QString closed =
            QStringLiteral("Слишком много неудачных попыток входа под этим логином: вход под "
                           "ним закрыт на 15 минут. Повторите позже или обратитесь к "
                           "администратору.");
        // A fixed time set through setServerClock lets the test step over 15 minutes without
        // waiting.
        const QDateTime start(QDate(2026, 12, 20), QTime(9, 0));
        setServerClock(start);
        for (int attempt = 1; attempt <= 5; ++attempt)
            QCOMPARE(signInMessage(login, "Неверный-1"), wrong);
        // The sixth attempt meets the limit, and so does the seventh with the right password,
        // which shows that the limit is applied before the password can help.
        QCOMPARE(signInMessage(login, "Неверный-1"), closed);
        QCOMPARE(signInMessage(login, "Секрет-1"), closed);
        // Another login is not held up by this one.
        QCOMPARE(signInMessage(login == "clerk" ? "nobody" : "clerk", "Неверный-1"), wrong);

        // At 899 seconds the five failures of 09:00:00 still count; at 900 seconds they no longer
        // do. The right password then lets the clerk in, while the unknown login gets the ordinary
        // refusal again.
        setServerClock(start.addSecs(15 * 60 - 1));
        QCOMPARE(signInMessage(login, "Секрет-1"), closed);
        setServerClock(start.addSecs(15 * 60));
        QCOMPARE(signInMessage(login, "Секрет-1"), login == "clerk" ? QString() : wrong);

        const QList<QVariantList> attempts = server_->rows(
            database_, QStringLiteral("SELECT outcome, address, computer, program, signed_at AT "
                                      "TIME ZONE 'UTC' FROM zem_signin WHERE login = '%1' ORDER "
                                      "BY id_signin")
                           .arg(login));
        // Nine attempts under this login: five wrong, two refused at 09:00, one at 09:14:59 and
        // the last at 09:15. Indexes 4, 5 and 8 are thus the last wrong one, the first refused one
        // and the final one. The other login's attempt is filtered out.
        QCOMPARE(attempts.size(), 9);
        QCOMPARE(attempts[4][0].toString(), QString("wrong"));
        QCOMPARE(attempts[5][0].toString(), QString("throttled"));
        QCOMPARE(attempts[8][0].toString(), QString(login == "clerk" ? "accepted" : "wrong"));
        QCOMPARE(attempts[8][1].toString(), QString("10.0.0.5"));
        QCOMPARE(attempts[8][2].toString(), QString("DEAN-PC"));
        QCOMPARE(attempts[8][3].toString(), QString("ZEM 19"));
        QCOMPARE(attempts[0][4].toDateTime(), start);
    }

    // Wrong passwords sent at once from several workstations are counted one after another:
    // no more than five of them are checked, the rest are refused by the limit.
    void attemptsSentAtOnceCannotPassTheLimitTogether()
    {
        // With the clock standing still, all eight attempts fall into the same window however long
        // the threads take.
        setServerClock(QDateTime(QDate(2026, 12, 20), QTime(9, 0)));
        constexpr int kWorkstations = 8;
        std::vector<std::unique_ptr<Connection>> workstations;
        // Connected before any thread starts, so the time spent signing in does not spread the
        // attempts out.
        for (int i = 0; i < kWorkstations; ++i)
            workstations.push_back(connect(kBootstrap, kBootstrapPassword));
        // Each thread counts itself in and waits; the eighth arrival releases them all, so the
        // calls overlap as far as possible.
        std::latch start(kWorkstations);
        // Sized in advance, with one slot for each thread. No two threads touch the same slot, so
        // no lock is needed, and the slots are read only after the joins.
        std::vector<QString> messages(kWorkstations);
        std::vector<std::thread> threads;
        for (int i = 0; i < kWorkstations; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    Result r = workstations[size_t(i)]->callProcedure(
                        "GET_USER",
                        {Parameter::text("clerk"), Parameter::text("0123456789ABCDEF"),
                         Parameter::null(FieldType::Text), Parameter::text("ZEM 19"),
                         Parameter::text("10.0.0.5"), Parameter::text("PC"),
                         Parameter::text("clerk"), Parameter::text("0"), Parameter::text("4")});
                    messages[size_t(i)] = r.next() ? r.value(4).toString() : QString();
                } catch (const Error& e) {
                    // An exception leaving a thread would end the whole program. Its text is kept
                    // instead and matches neither prefix below, so the counts come out short and
                    // the test fails.
                    messages[size_t(i)] = e.message();
                }
            });
        for (std::thread& t : threads)
            t.join();
        const auto count = [&](const QString& prefix) {
            return std::count_if(messages.begin(), messages.end(),
                                 [&](const QString& m) { return m.startsWith(prefix); });
        };
        // Five checked and three refused make up all eight, so an error or an empty answer in any
        // thread breaks one of the two sums.
        QCOMPARE(count("Неверно ввели логин или пароль."), 5);
        QCOMPARE(count("Слишком много неудачных попыток"), kWorkstations - 5);
    }

    // A read whose reader stops early: the server is told to drop the rest, which never
    // crosses the link, and the connection is free and right for the next statement.
    void largeReadDroppedEarlyEndsOnTheServer()
    {
        auto c = asOwner();
        // The cast holds because the connection string names a PostgreSQL source; the counters
        // used here belong to that engine alone.
        const auto& engine = static_cast<const PostgresEngine&>(c->engine());
        // The counter runs on over the session, so only the difference from this point says what
        // the read brought in.
        const qint64 before = engine.rowsReceived();
        constexpr int kRows = 2000000;
        {
            // The inner block ends the result's life after 65 of 2,000,000 rows: leaving it is
            // what tells the engine to drop the rest.
            Result r =
                c->run(QStringLiteral("SELECT g, repeat('ж', 100) FROM generate_series(1, %1) g")
                           .arg(kRows));
            for (int row = 1; row <= 65; ++row) {
                QVERIFY(r.next());
                QCOMPARE(r.value(0).toLongLong(), row);
            }
        }
        // Half of the rows is a loose bound. What arrives before the cancel takes effect depends
        // on buffers and timing, so an exact number would not hold.
        QVERIFY2(engine.rowsReceived() - before < kRows / 2,
                 qPrintable(QString::number(engine.rowsReceived() - before)));
        // Asked over another session. "idle" means the server has finished with the statement and
        // waits for the next one; "active" would mean it is still producing rows.
        QCOMPARE(server_
                     ->scalar(database_,
                              QStringLiteral("SELECT state FROM pg_stat_activity WHERE pid = %1")
                                  .arg(engine.backendProcessId()))
                     .toString(),
                 QStringLiteral("idle"));
        // Must return its own single row, not one left over from the dropped read or a late
        // cancel.
        Result next = c->run("SELECT count(*) FROM estimation");
        QVERIFY(next.next());
        QCOMPARE(next.value(0).toLongLong(), 2);
        QVERIFY(!next.next());
    }

    // The rows before a failure are read; the failure is raised by the move to its row.
    void failureInTheRowsIsRaisedWhereItIsReached()
    {
        auto c = asClerk();
        // The division fails at g = 1000, after 999 good rows. run() stands outside shownBy, so a
        // failure raised already here would fail the test.
        Result r = c->run("SELECT 10 / (1000 - g) FROM generate_series(1, 2000) g");
        int read = 0;
        const QString shown = shownBy([&] {
            while (r.next())
                ++read;
        });
        QVERIFY2(shown.contains("division by zero"), qPrintable(shown));
        QCOMPARE(read, 999);
        Result next = c->run("SELECT count(*) FROM estimation");
        QVERIFY(next.next());
        QCOMPARE(next.value(0).toLongLong(), 2);
    }

    void readDroppedInsideTransaction_data()
    {
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("failure");
        // Far more rows than the two that are read, so the read is still under way when it is
        // dropped.
        QTest::newRow("rest runs clean") << "SELECT g FROM generate_series(1, 200000) g"
                                         << "";
        // Fails at g = 100000, long after the second row, so the failure lies in the part nobody
        // reads.
        QTest::newRow("rest fails") << "SELECT 10 / (100000 - g) FROM generate_series(1, 200000) g"
                                    << "division by zero";
    }
    // Inside a transaction a dropped read runs to its end, so that the transaction goes on;
    // a failure in its rest stops the commit.
    void readDroppedInsideTransaction()
    {
        QFETCH(QString, read);
        QFETCH(QString, failure);
        auto c = asOwner();
        c->execute("BEGIN");
        QCOMPARE(c->execute("INSERT INTO pas_rot_ret VALUES (1, '2026-03-02')"), 1);
        {
            // Dropped at the end of this block with rows still to come.
            Result r = c->run(read);
            QVERIFY(r.next());
            QVERIFY(r.next());
        }
        // The failure nobody read is raised by the COMMIT, since committing would otherwise look
        // like success. The transaction is then still open, and the test ends it with a ROLLBACK.
        const QString shown = shownBy([&] { c->execute("COMMIT"); });
        if (failure.isEmpty()) {
            QCOMPARE(shown, QString());
            QCOMPARE(server_->scalar(database_, "SELECT count(*) FROM pas_rot_ret").toInt(), 1);
        } else {
            QVERIFY2(shown.contains(failure), qPrintable(shown));
            c->execute("ROLLBACK");
            QCOMPARE(server_->scalar(database_, "SELECT count(*) FROM pas_rot_ret").toInt(), 0);
        }
        Result next = c->run("SELECT count(*) FROM estimation");
        QVERIFY(next.next());
        QCOMPARE(next.value(0).toLongLong(), 2);
    }

    // A failure that the work caught still aborted the server's transaction: its commit is
    // a rollback, which is reported as such rather than as a commit.
    void commitOfAnAbortedTransactionFails()
    {
        auto c = asOwner();
        const QString shown = shownBy([&] {
            // The inner shownBy swallows the division by zero, so the work returns normally and
            // transaction() goes on to commit. PostgreSQL answers COMMIT in an aborted transaction
            // with a rollback and no error, so the client has to notice the difference itself.
            c->transaction([&] {
                c->execute("INSERT INTO pas_rot_ret VALUES (1, '2026-03-02')");
                QVERIFY(!shownBy([&] { c->execute("SELECT 1 / 0"); }).isEmpty());
            });
        });
        QVERIFY2(shown.contains(QStringLiteral("ничего из него не записано")), qPrintable(shown));
        QCOMPARE(server_->scalar(database_, "SELECT count(*) FROM pas_rot_ret").toInt(), 0);
        Result next = c->run("SELECT count(*) FROM estimation");
        QVERIFY(next.next());
        QCOMPARE(next.value(0).toLongLong(), 2);
    }

    void readGoesOnAfterAnotherStatement_data()
    {
        QTest::addColumn<QString>("read");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("failure");
        QTest::newRow("whole") << "SELECT g FROM generate_series(1, 1000) g" << 1000 << "";
        // Fails at g = 500, so 499 rows are good.
        QTest::newRow("failing") << "SELECT 10 / (500 - g) FROM generate_series(1, 1000) g" << 499
                                 << "division by zero";
    }
    // A statement while an older read is still arriving: the older one's rows are held for
    // it, its failure too, and neither result takes the other's rows.
    void readGoesOnAfterAnotherStatement()
    {
        QFETCH(QString, read);
        QFETCH(int, rows);
        QFETCH(QString, failure);
        auto c = asClerk();
        Result older = c->run(read);
        QVERIFY(older.next());
        // Sent while the older read may still be arriving. The older one's failure must not come
        // out here, outside shownBy, but wait for the loop that reads the older result.
        Result newer = c->run("SELECT id_estimation FROM estimation ORDER BY 1");
        QVERIFY(newer.next());
        QCOMPARE(newer.value(0).toLongLong(), 1);
        // Starts at 1 for the row already read above.
        int reached = 1;
        const QString shown = shownBy([&] {
            while (older.next())
                ++reached;
        });
        QCOMPARE(reached, rows);
        QVERIFY2(failure.isEmpty() ? shown.isEmpty() : shown.contains(failure), qPrintable(shown));
        // The newer result keeps its place too: its second row is there after the older one has
        // been read to its end or its failure.
        QVERIFY(newer.next());
        QCOMPARE(newer.value(0).toLongLong(), 2);
        QVERIFY(!newer.next());
    }

    // Reads sent together right after a read whose rows came one by one: each statement's
    // rows come whole, the first one's too.
    void readsSentTogetherAfterAReadComeWhole()
    {
        auto c = asClerk();
        {
            // Read to the end on purpose, so the session has just worked row by row when the batch
            // is sent.
            Result r = c->run("SELECT g FROM generate_series(1, 3) g");
            while (r.next()) {
            }
        }
        // Results come in the order of the statements. The five rows of the first must all be in
        // it, numbered 1 to 5, with none missing or handed to the second.
        std::vector<Result> together =
            c->runTogether({Statement::query("SELECT g FROM generate_series(1, 5) g"),
                            Statement::query("SELECT id_estimation FROM estimation ORDER BY 1")});
        QCOMPARE(together.size(), size_t(2));
        int rows = 0;
        while (together[0].next())
            QCOMPARE(together[0].value(0).toLongLong(), ++rows);
        QCOMPARE(rows, 5);
        QVERIFY(together[1].next());
        QVERIFY(together[1].next());
        QCOMPARE(together[1].value(0).toLongLong(), 2);
        QVERIFY(!together[1].next());
    }

    // An identity column is told as such, of a table there was when the session opened and
    // of one made since, whose rows are then held while the catalog is asked.
    void identityColumnsOfOldAndNewTables()
    {
        auto c = asOwner();
        // Column types are known as soon as the statement has run, without a move to the first
        // row. This result stays alive while the table below is created and filled.
        Result old = c->run("SELECT id_mark_mag, id_group FROM mark_mag");
        QCOMPARE(old.column(0).type, FieldType::AutoIncrement);
        QCOMPARE(old.column(1).type, FieldType::Integer);
        // A serial column is an integer with a sequence as its default; it has to be reported like
        // the identity column above. The table did not exist when the session opened, so its
        // columns cannot be known from then.
        c->execute("CREATE TABLE made_later (id serial PRIMARY KEY, n integer)");
        c->execute("INSERT INTO made_later (n) SELECT g FROM generate_series(1, 3000) g");
        Result later = c->run("SELECT id, n FROM made_later ORDER BY id");
        QCOMPARE(later.column(0).type, FieldType::AutoIncrement);
        QCOMPARE(later.column(1).type, FieldType::Integer);
        // Counts the rows and checks their order at once: n has to run from 1 to 3000, which shows
        // that no row was lost while the results were held.
        int rows = 0;
        while (later.next())
            QCOMPARE(later.value(1).toLongLong(), ++rows);
        QCOMPARE(rows, 3000);
    }

    void statementRunTwiceIsPreparedOnce_data()
    {
        QTest::addColumn<int>("path");
        QTest::addColumn<QString>("sql");
        QTest::newRow("read") << int(Path::Read)
                              << "SELECT id_estimation FROM estimation WHERE id_estimation = ?";
        QTest::newRow("write") << int(Path::Write)
                               << "UPDATE mark_mag SET id_estimation = ? WHERE id_mark_mag = 1";
        QTest::newRow("sent together")
            << int(Path::Together)
            << "SELECT id_estimation FROM estimation WHERE id_estimation = ?";
        QTest::newRow("transaction's write")
            << int(Path::Transaction)
            << "UPDATE mark_mag SET id_estimation = ? WHERE id_mark_mag = 1";
        // As the engine calls a function.
        QTest::newRow("function") << int(Path::Function) << "SELECT * FROM [get_mark_mag](?)";
    }
    // Each run binds its own values to the one statement the server parsed.
    void statementRunTwiceIsPreparedOnce()
    {
        QFETCH(int, path);
        QFETCH(QString, sql);
        auto c = asClerk();
        const auto& engine = static_cast<const PostgresEngine&>(c->engine());
        int prepared = 0;
        // Two passes with different values: the second must reuse the statement and still bind its
        // own value, so a result of 1 in the second pass would mean stale parameters.
        for (int value : {1, 2}) {
            const QList<Parameter> parameters{Parameter::integer(value)};
            switch (Path(path)) {
            case Path::Read:
                QCOMPARE(estimationOf(*c, sql, value), value);
                break;
            case Path::Write:
                QCOMPARE(c->execute(sql, parameters), 1);
                break;
            case Path::Together: {
                std::vector<Result> r = c->runTogether({Statement::query(sql, parameters)});
                QVERIFY(r[0].next());
                QCOMPARE(r[0].value(0).toLongLong(), value);
                break;
            }
            case Path::Transaction:
                // Goes through write() inside a transaction, so the effect is checked below, after
                // the commit.
                c->transaction([&] { c->write(sql, parameters); });
                break;
            case Path::Function: {
                // Reads sheet 1 in both passes, since it is the only one there; just the number of
                // runs matters for this path.
                Result r = c->callProcedure("GET_MARK_MAG", {Parameter::integer(1)});
                QVERIFY(r.next());
                QCOMPARE(r.value(r.columnIndex("id_teacher")).toLongLong(), 2);
                break;
            }
            }
            if (Path(path) == Path::Write || Path(path) == Path::Transaction)
                QCOMPARE(server_->scalar(database_, "SELECT id_estimation FROM mark_mag").toInt(),
                         value);
            // Taken after the first pass, when the statement and whatever the engine needed beside
            // it are already counted.
            if (value == 1)
                prepared = engine.preparedStatements();
        }
        // Compared before preparedRuns is called, since that runs a statement with a parameter of
        // its own and could raise the count.
        QCOMPARE(engine.preparedStatements(), prepared);
        QCOMPARE(preparedRuns(*c, sql), std::make_pair(1, 2));
    }

    // A new session has no prepared statements: the one of the lost session is prepared
    // again on the new one.
    void preparedStatementsGoWithTheSession()
    {
        const QString sql = "SELECT id_estimation FROM estimation WHERE id_estimation = ?";
        auto c = asClerk();
        QCOMPARE(estimationOf(*c, sql, 1), 1);
        // The server's process id names the session: it is what the owner terminates, and a
        // different one later proves a new session.
        const int pid = static_cast<const PostgresEngine&>(c->engine()).backendProcessId();
        asOwner()->run(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
        // The step that finds the session gone fails and is not repeated quietly; the next step
        // opens a new session.
        QVERIFY(shownBy([&] { estimationOf(*c, sql, 2); }).startsWith("Связь с базой данных"));
        QCOMPARE(estimationOf(*c, sql, 2), 2);
        QVERIFY(static_cast<const PostgresEngine&>(c->engine()).backendProcessId() != pid);
        // One statement, run once: the run of the lost session went with it.
        QCOMPARE(preparedRuns(*c, sql), std::make_pair(1, 1));
    }

    // The first number picks the branch of the switch below. The second says whether the server
    // still has the statement after the failure, 0 or 1, and so also how many runs it has already
    // counted.
    void statementPreparedAroundAFailure_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<int>("runsKept");
        // The statement's Parse travels behind a write that fails: the server skips it.
        QTest::newRow("skipped behind a failed write") << 0 << 0;
        // Prepared inside a transaction that fails afterwards: the server keeps it.
        QTest::newRow("transaction failed after it") << 1 << 1;
        // First sent inside a transaction that a failure ended: refused, not prepared.
        QTest::newRow("sent into an ended transaction") << 2 << 0;
    }
    // Whatever became of the transaction, the statement runs afterwards, prepared once.
    void statementPreparedAroundAFailure()
    {
        QFETCH(int, failure);
        QFETCH(int, runsKept);
        const QString sql = "UPDATE mark_mag SET p35 = ? WHERE id_mark_mag = 1";
        // The sheet's id is 1, so the divisor is 1 - 1 = 0 and the update fails in the server, not
        // in the client.
        const QString failing =
            "UPDATE mark_mag SET id_estimation = 1 / (id_mark_mag - 1) WHERE id_mark_mag = 1";
        auto c = asOwner();
        const QString shown = shownBy([&] {
            switch (failure) {
            case 0:
                // Both go through write(), so the second can be on its way before the failure of
                // the first is known. With execute(), as in the next case, the work would stop at
                // the failing statement.
                c->transaction([&] {
                    c->write(failing, {});
                    c->write(sql, {Parameter::text("lost")});
                });
                break;
            case 1:
                c->transaction([&] {
                    c->execute(sql, {Parameter::text("lost")});
                    c->execute(failing);
                });
                break;
            default:
                c->transaction([&] {
                    // Catching the failure lets the work go on, so the next statement is sent
                    // although the server has already ended the transaction.
                    QVERIFY(!shownBy([&] { c->execute(failing); }).isEmpty());
                    c->execute(sql, {Parameter::text("lost")});
                });
            }
        });
        QVERIFY2(!shown.isEmpty(), "the transaction went through");
        QCOMPARE(preparedRuns(*c, sql).first, runsKept);
        QCOMPARE(c->execute(sql, {Parameter::text("kept")}), 1);
        QCOMPARE(server_->scalar(database_, "SELECT p35 FROM mark_mag").toString(),
                 QString("kept"));
        // Run counts are not undone by a rollback: the statement kept from the failed transaction
        // shows two runs, the others one. In each case there is a single statement of this text.
        QCOMPARE(preparedRuns(*c, sql), std::make_pair(1, runsKept + 1));
    }

    void tableChangedUnderAPreparedStatement_data()
    {
        QTest::addColumn<int>("path");
        QTest::addColumn<bool>("inTransaction");
        QTest::newRow("read") << int(Path::Read) << false;
        QTest::newRow("sent together") << int(Path::Together) << false;
        QTest::newRow("write returning its row") << int(Path::Write) << false;
        QTest::newRow("read inside a transaction") << int(Path::Read) << true;
        QTest::newRow("sent together inside a transaction") << int(Path::Together) << true;
    }
    // A column added to a table changes what a prepared "SELECT *" returns, which the server
    // refuses to run ("cached plan must not change result type"). Outside a transaction the
    // statement is prepared again and run, and the step goes on; inside one the failure has
    // ended the transaction, and the clerk is told to repeat the step, which then succeeds.
    void tableChangedUnderAPreparedStatement()
    {
        QFETCH(int, path);
        QFETCH(bool, inTransaction);
        auto c = asOwner();
        c->execute("CREATE TABLE changing (id integer, name text)");
        c->execute("INSERT INTO changing VALUES (1, 'Ж')");
        // The write returns its row, so the new column changes its result just as it does for
        // SELECT *. It sets the name to the value it already has and leaves the row fit for the
        // other checks.
        const QString sql = Path(path) == Path::Write
                                ? "UPDATE changing SET name = ? WHERE id = 1 RETURNING *"
                                : "SELECT * FROM changing WHERE name = ?";
        // Gives the number of columns, which goes from 2 to 3 with the new one, or -1 when no row
        // came.
        const auto run = [&]() {
            const QList<Parameter> parameters{Parameter::text("Ж")};
            if (Path(path) == Path::Together) {
                // The statement under test goes second, behind one that succeeds, so its refusal
                // comes in the middle of a batch and its result is r[1].
                std::vector<Result> r = c->runTogether(
                    {Statement::query("SELECT 1"), Statement::query(sql, parameters)});
                return r[1].next() ? r[1].columnCount() : -1;
            }
            Result r = c->run(sql, parameters);
            return r.next() ? r.columnCount() : -1;
        };
        QCOMPARE(run(), 2);
        // Done over another session: the connection under test hears of the change only when the
        // server refuses its prepared statement.
        server_->run(database_, {"ALTER TABLE changing ADD COLUMN grade integer DEFAULT 5"});
        if (inTransaction) {
            const QString shown = shownBy([&] {
                c->transaction([&] {
                    c->execute("INSERT INTO changing VALUES (2, 'Ж')");
                    run();
                });
            });
            QVERIFY2(shown.startsWith("Таблицы базы данных изменились"), qPrintable(shown));
            // The row inserted before the refusal is rolled back with the rest, so only the first
            // one is left.
            QCOMPARE(server_->scalar(database_, "SELECT count(*) FROM changing").toInt(), 1);
        }
        QCOMPARE(run(), 3);
        Result r = c->run(sql, {Parameter::text("Ж")});
        QVERIFY(r.next());
        QCOMPARE(r.value(r.columnIndex("grade")).toLongLong(), 5);
        // The outdated statement must be gone from the server, not left beside its replacement.
        QCOMPARE(preparedRuns(*c, sql).first, 1);
    }

    // More texts than the session keeps: the server holds no more than that many, and a
    // statement let go of is prepared again when it comes back.
    void preparedStatementsAreBounded()
    {
        auto c = asClerk();
        // The number is part of the text and not a parameter, so each i makes a statement of its
        // own; with 1 bound, the answer must be i + 1.
        const auto text = [](int i) { return QStringLiteral("SELECT ? + %1").arg(i); };
        // Enough to overrun the limit by 60, so the earliest texts must have been let go.
        const int texts = PostgresEngine::kPreparedStatements + 60;
        for (int i = 0; i < texts; ++i) {
            Result r = c->run(text(i), {Parameter::integer(1)});
            QVERIFY(r.next());
            QCOMPARE(r.value(0).toLongLong(), i + 1);
        }
        Result held = c->run("SELECT count(*) FROM pg_prepared_statements");
        QVERIFY(held.next());
        QVERIFY2(held.value(0).toLongLong() <= PostgresEngine::kPreparedStatements + 1,
                 qPrintable(held.value(0).toString()));
        // The first text was the longest unused, so it is no longer held; the last one, checked
        // below, still is, with its single run.
        QCOMPARE(preparedRuns(*c, text(0)).first, 0);
        Result again = c->run(text(0), {Parameter::integer(5)});
        QVERIFY(again.next());
        QCOMPARE(again.value(0).toLongLong(), 5);
        QCOMPARE(preparedRuns(*c, text(texts - 1)), std::make_pair(1, 1));

        // A batch of rows in one statement, whose prepared form would hold megabytes of the
        // server's memory, is not kept.
        c->execute("CREATE TEMPORARY TABLE batch (n integer)");
        // Grows to one statement with 500 rows and 500 parameters holding 0 to 499. The first row
        // is already in the text, so the loop starts at 1.
        QString batch = "INSERT INTO batch VALUES (?)";
        QList<Parameter> rows{Parameter::integer(0)};
        for (int i = 1; i < 500; ++i) {
            batch += ", (?)";
            rows << Parameter::integer(i);
        }
        QCOMPARE(c->execute(batch, rows), 500);
        QCOMPARE(preparedRuns(*c, batch).first, 0);
    }

    void lockHeldElsewhereEndsWithTheClerksText()
    {
        auto holder = asOwner();
        holder->execute("BEGIN");
        // The open transaction keeps the row locked until the ROLLBACK below.
        holder->execute("UPDATE mark_mag SET p35 = 'held' WHERE id_mark_mag = 1");
        auto c = asClerk();
        // The lock is released only later on this same thread, so this returns at all just because
        // the wait for a lock is limited; without a limit the test would hang.
        const QString shown =
            shownBy([&] { c->execute("UPDATE mark_mag SET p35 = 'mine' WHERE id_mark_mag = 1"); });
        QVERIFY2(shown.startsWith("Данные заняты другим рабочим местом"), qPrintable(shown));
        holder->execute("ROLLBACK");
        QCOMPARE(c->execute("UPDATE mark_mag SET p35 = 'mine' WHERE id_mark_mag = 1"), 1);
    }

    void killedBackendIsReopenedByTheNextStep()
    {
        auto c = asClerk();
        // Set before the session is ended, so the last check can tell whether the new session has
        // the setting too.
        c->setDateFormatDmy();
        const int pid = static_cast<const PostgresEngine&>(c->engine()).backendProcessId();
        asOwner()->run(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
        const QString shown = shownBy([&] { c->run("SELECT 1 FROM ee"); });
        QVERIFY2(shown.startsWith("Связь с базой данных потеряна"), qPrintable(shown));
        Result r = c->run("SELECT CAST('02.03.2026' AS date)");
        QVERIFY(r.next());
        // 2 March means the day was read first; a new session without the setting would give 3
        // February, as dateTextsAreReadDayFirstAfterSignIn shows.
        QCOMPARE(r.value(0).toDate(), QDate(2026, 3, 2));
    }

    void serverRestartedBetweenSteps()
    {
        auto c = asClerk();
        server_->restart();
        // The first step after the restart only finds the old session dead and reports it.
        QVERIFY(shownBy([&] { c->run("SELECT 1 FROM ee"); }).startsWith("Связь с базой"));
        // A write as the first step of the new session must take effect exactly once: a second try
        // would hit the key, and a lost one would leave the count at 0.
        QCOMPARE(c->execute("INSERT INTO pas_rot_ret VALUES (1, '2026-03-02')"), 1);
        QCOMPARE(server_->scalar(database_, "SELECT count(*) FROM pas_rot_ret").toInt(), 1);
    }

    void serverGoneAtSignIn()
    {
        server_->stop();
        Connection c;
        // Set once, with the server stopped, and used again after start(), so the server has to
        // come back at the same address.
        c.setConnectionString(server_->connectionString(database_, kBootstrap, kBootstrapPassword));
        const QString shown = shownBy([&] { c.open(); });
        QVERIFY2(!shown.isEmpty(), "a stopped server was reached");
        // The text for the user may say where the connection failed, but must not carry the
        // password from the connection string.
        QVERIFY(!shown.contains(kBootstrapPassword));
        QVERIFY(!c.isOpen());
        // The server is shared, so this test's cleanup and the tests after it need it running
        // again.
        server_->start();
        c.open();
        QVERIFY(c.isOpen());
    }

    void connectionWithoutTlsIsRefused()
    {
        // The server takes TLS only; a client that would go without it never gets in.
        QVERIFY(PostgresEngine::sslMode().startsWith("verify") ||
                PostgresEngine::sslMode() == "require");
        Connection c;
        // The wrong password is deliberate: an answer about the password shows that the connection
        // got as far as authentication in the mode checked above.
        c.setConnectionString(server_->connectionString(database_, kClerkRole, "wrong"));
        QVERIFY(shownBy([&] { c.open(); }).contains("password authentication failed"));
    }
};

// Runs the class without a graphical environment, so the test also works on a machine with no
// display.
QTEST_GUILESS_MAIN(TestPostgresEngine)
#include "tst_postgresengine.moc"
