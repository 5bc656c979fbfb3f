// zem-admin's demo database on a PostgreSQL server (postgresql demo-db), loaded into the
// test's own server as an administrator loads it.
#include "ClientSignIn.h"
#include "PostgresServer.h"
#include "ServerAnswers.h"
#include "SqliteFile.h"
#include "TestFolder.h"
#include "ZemAdminProcess.h"
#include "data/Connection.h"

#include <QScopeGuard>
#include <QTest>
#include <memory>

using namespace ServerAnswers;

namespace {

// Runs the zem-admin tool against a PostgreSQL server of the test's own and judges it by its exit
// code, its output and what the database then holds. initTestCase loads the database demo once,
// plus an embedded file from the same demo command for comparison, and the later tests read both
// through server_ and embedded_. Some of them also change demo, each picking its own sheets or
// login. The scaled load starts a second server, and each refusal row gets a new database.
// PGPASSWORD in the process environment carries the administrator's password to the tool, so a
// test that changes it must put it back.
const QString kBootstrap = QStringLiteral("zem_demo_boot");
// Partly Cyrillic, so the password travels through the command line and the connection strings as
// non-ASCII text; if either step changed its encoding, the bootstrap connections below would not
// open.
const QString kBootstrapPassword = QStringLiteral("boot-Пароль");

// The desk's wording of one field's change, which the tool has to match against the server's
// history. For p35, NULL and Б-104 it gives: Поле "p35" изменило значение "NULL" на "Б-104". A
// change in the wording here would make sheet 104 show up as unaudited.
QString sentence(const QString& field, const QString& before, const QString& after)
{
    // One arg() call with three values fills all the places in a single pass, so a value that
    // itself holds %2 is not substituted again.
    return QString("Поле \"%1\" изменило значение \"%2\" на \"%3\".").arg(field, before, after);
}

// Callers rely on the layout: refusals() overwrites element 3, the server, and the scaled load
// appends its option at the end.
QStringList loadArguments(const QString& server, const QString& database)
{
    return {"postgresql",
            "demo-db",
            "--server",
            server,
            "--database",
            database,
            "--user",
            "postgres",
            "--bootstrap-login",
            kBootstrap,
            "--bootstrap-password",
            kBootstrapPassword};
}

} // namespace

class TestPostgresqlDemo : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsTheDemo();
    void eachClerkSignsIn();
    void historyAndSignInsOfTheServer();
    void theAuditFieldByField();
    void unlockLiftsTheLockOut();
    void loadsAScaledUniversity();
    void refusals_data();
    void refusals();

private:
    // Goes between the command and its own operands. No password is among the arguments, because
    // the tool takes it from PGPASSWORD, set in initTestCase.
    QStringList onServer() const
    {
        return {"--server", server_->dataSource(), "--database", "demo", "--user", "postgres"};
    }
    // A clerk's own role, as anyone who unscrambled GET_USER's answer connects with it.
    std::unique_ptr<Connection> asClerkRole(const QString& login, QString* role = nullptr) const
    {
        // For an unknown login, value() falls back to defaults, so the connection is tried with an
        // empty name and password instead of reading past the end of the list.
        const QList<QVariantList> clerk = server_->rows(
            "demo",
            QString("SELECT db_login, db_password FROM zem_users WHERE login = '%1'").arg(login));
        auto direct = std::make_unique<Connection>();
        direct->setConnectionString(server_->connectionString(
            "demo", clerk.value(0).value(0).toString(), clerk.value(0).value(1).toString()));
        direct->open();
        // The role's name is handed back only to a caller that asks, for matching the name the
        // history prints. The connection itself belongs to the caller.
        if (role)
            *role = clerk.value(0).value(0).toString();
        return direct;
    }
    // GET_USER's message to a sign-in with the password, as the program asks it.
    QString signInMessage(const QString& login, const QString& password) const
    {
        // A new connection for each call, so the wrong passwords of unlockLiftsTheLockOut come
        // from separate sessions and the limit has to hold across them. An empty message means the
        // sign-in was accepted.
        Connection bootstrap;
        bootstrap.setConnectionString(
            server_->connectionString("demo", kBootstrap, kBootstrapPassword));
        bootstrap.open();
        return askGetUser(bootstrap, login, password).message;
    }
    // The query must give a single boolean; a missing or NULL result counts as false.
    bool serverHas(const QString& sql) const { return server_->scalar("demo", sql).toBool(); }

    // The table name is joined into the SQL as it stands, so a reserved word such as group must
    // arrive already in double quotes.
    qint64 serverCount(const QString& database, const QString& table) const
    {
        return server_->scalar(database, "SELECT count(*) FROM " + table).toLongLong();
    }

    // Null until initTestCase creates it. Without PostgreSQL it stays null, and no test reaches it
    // because the skip there covers the whole class.
    std::unique_ptr<PostgresServer> server_;
    TestFolder folder_;
    QString embedded_;
    // Raised before each use, so the rows of refusals() get empty_1, empty_2 and so on, and no row
    // sees what another one left.
    int emptyDatabases_ = 0;
};

void TestPostgresqlDemo::initTestCase()
{
    if (!PostgresServer::available())
        QSKIP("PostgreSQL 15 is not installed (scripts/setup-debian installs it)");
    server_ = std::make_unique<PostgresServer>();
    // The tool reads the DBA's password as psql does.
    qputenv("PGPASSWORD", server_->superuserPassword().toUtf8());
    // The tool loads into a database that already exists; the "database missing" row of refusals
    // shows it failing without one.
    server_->createDatabase("demo");
    const ZemAdminRun run = zemAdmin(loadArguments(server_->dataSource(), "demo"));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.startsWith("Демонстрационная база данных demo на " + server_->dataSource() +
                               ", bootstrap-логин " + kBootstrap + ".\n"));
    // The embedded demo, for what the server's copy must hold.
    embedded_ = folder_.file("demo.db");
    const ZemAdminRun demo = zemAdmin({"demo-db", embedded_, "--bootstrap-login", kBootstrap,
                                       "--bootstrap-password", kBootstrapPassword});
    QVERIFY2(demo.exitCode == 0, qPrintable(demo.err));
}

void TestPostgresqlDemo::loadsTheDemo()
{
    const SqliteFile demo = SqliteFile::at(embedded_);
    for (const char* table : {"\"group\"", "s_fio", "examination", "estimation", "mark_mag",
                              "pas_rot_giv", "zem_users", "mm_user"}) {
        // PostgreSQL needs "group" in double quotes, while the SQLite query puts the name in
        // square brackets, so the quotes come off first.
        const QString name = QString::fromLatin1(table).remove(u'"');
        const qint64 rows = demo.rows(QStringLiteral("SELECT count(*) FROM [%1]").arg(name))
                                .value(0)
                                .value(0)
                                .toLongLong();
        // Without this check, a table left empty on both sides would pass the comparison of
        // counts.
        QVERIFY2(rows > 0, table);
        QCOMPARE(serverCount("demo", table), rows);
    }
    // New rows follow the copied ones.
    QCOMPARE(server_
                 ->scalar("demo", "SELECT nextval(pg_get_serial_sequence('mark_mag', "
                                  "'id_mark_mag')) > max(id_mark_mag) FROM mark_mag")
                 .toBool(),
             true);
}

void TestPostgresqlDemo::eachClerkSignsIn()
{
    Connection bootstrap;
    bootstrap.setConnectionString(
        server_->connectionString("demo", kBootstrap, kBootstrapPassword));
    bootstrap.open();
    // A refusal that is NULL or empty marks a clerk who may sign in; those with a refusal text are
    // left out, as they would not get an empty message.
    const QList<QVariantList> clerks =
        server_->rows("demo", "SELECT login, db_login, db_password FROM zem_users "
                              "WHERE coalesce(refusal, '') = ''");
    // With no clerks the loop would check nothing and the test would still pass.
    QVERIFY(!clerks.isEmpty());
    for (const QVariantList& clerk : clerks) {
        const QString login = clerk.value(0).toString();
        // The demo's password, hashed anew by the server.
        const GetUserAnswer answer = askGetUser(bootstrap, login, login + "1");
        QCOMPARE(answer.message, QString());
        QVERIFY(answer.id > 0);
        // The role GET_USER hands out opens with the password it hands out.
        Connection role;
        role.setConnectionString(server_->connectionString("demo", clerk.value(1).toString(),
                                                           clerk.value(2).toString()));
        role.open();
        QVERIFY(clerk.value(2).toString().size() >= 20);
    }
}

// zem-admin reads the server's own history and record of sign-ins as the database's owner: a
// grade changed by a clerk's role directly is in the story and among the unaudited changes.
void TestPostgresqlDemo::historyAndSignInsOfTheServer()
{
    const QList<QVariantList> clerk =
        server_->rows("demo", "SELECT db_login, db_password FROM zem_users WHERE login = 'clerk'");
    // Stops the test before clerk[0] is read from an empty list.
    QCOMPARE(clerk.size(), 1);
    const QString role = clerk[0][0].toString();
    Connection direct;
    direct.setConnectionString(server_->connectionString("demo", role, clerk[0][1].toString()));
    direct.open();
    // The result 1 shows that sheet 102 exists and that the clerk's role may change it. No zem_log
    // row is written beside it, which is what makes the change unaudited below.
    QCOMPARE(direct.execute("UPDATE mark_mag SET p35 = 'напрямую' WHERE id_mark_mag = 102"), 1);
    Connection bootstrap;
    bootstrap.setConnectionString(
        server_->connectionString("demo", kBootstrap, kBootstrapPassword));
    bootstrap.open();
    QVERIFY(!askGetUser(bootstrap, "clerk", "wrong", "10.0.0.5").message.isEmpty());

    const QStringList onServer = {"--server", server_->dataSource(), "--database", "demo", "--user",
                                  "postgres"};
    // Ends before the old value, so the checks do not depend on what p35 held in the demo.
    const QString changed = role + "@127.0.0.1\tp35: ";
    const ZemAdminRun story =
        zemAdmin(QStringList{"postgresql", "history"} + onServer + QStringList{"102"});
    QVERIFY2(story.exitCode == 0, qPrintable(story.err));
    QVERIFY2(story.out.contains("\tserver\t" + changed) && story.out.contains("-> напрямую"),
             qPrintable(story.out));
    // Here no sheet is named, so the tool goes through the whole database and 102 has to appear as
    // a column of the output.
    const ZemAdminRun unaudited =
        zemAdmin(QStringList{"postgresql", "history"} + onServer + QStringList{"--unaudited"});
    QVERIFY2(unaudited.exitCode == 0, qPrintable(unaudited.err));
    QVERIFY2(unaudited.out.contains("\t102\tserver\t" + changed), qPrintable(unaudited.out));
    const ZemAdminRun signIns =
        zemAdmin(QStringList{"postgresql", "signins"} + onServer + QStringList{"--login", "clerk"});
    QVERIFY2(signIns.exitCode == 0, qPrintable(signIns.err));
    // The address the server saw beside the one the client claims, where the table keeps it.
    const QString seen = serverHas("SELECT count(*) > 0 FROM pg_attribute WHERE attrelid = "
                                   "'zem_signin'::regclass AND attname = 'seen_address' AND "
                                   "NOT attisdropped")
                             ? "\t127.0.0.1"
                             : "";
    QVERIFY2(signIns.out.contains("\tclerk\twrong\t10.0.0.5" + seen + "\tDEAN-PC\tZEM 19\n"),
             qPrintable(signIns.out));
    // Without the sheet, the command answers with its usage.
    const ZemAdminRun usage = zemAdmin(QStringList{"postgresql", "history"} + onServer);
    // Exit code 2 stands for a wrong command line, as in the first rows of refusals_data; 1 is for
    // a command that was understood but failed.
    QCOMPARE(usage.exitCode, 2);
    QVERIFY2(usage.err.contains("Использование: zem-admin postgresql history"),
             qPrintable(usage.err));
}

// A clerk's role writes a made-up sentence beside a direct change, with a newline that would
// start a forged line, and in another transaction describes its change as the desk does, the
// server's timestamp to the fraction of a second described as the day.
void TestPostgresqlDemo::theAuditFieldByField()
{
    QString role;
    const std::unique_ptr<Connection> direct = asClerkRole("clerk", &role);
    // The part after the newline is shaped like a line of the tool's output: time, sheet, source
    // and text between tabs.
    const QString forged = "Исправлена опечатка\n2026-12-21 10:00:00\t103\tserver\tok";
    direct->transaction([&] {
        // A failed QCOMPARE returns only from the lambda, so the rest of the test still runs after
        // it.
        QCOMPARE(direct->execute("UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = 103"),
                 1);
        // Bound as a parameter, so the tab and newline characters reach the table unchanged.
        direct->execute("INSERT INTO zem_log (\"table\", row_id, descr, zem_user, comp) VALUES "
                        "('mark_mag', 103, ?, 'ivanova', 'PC-7')",
                        {Parameter::text(forged)});
    });
    // Read before the update, since the sentences must quote the old values. They are spelled as
    // the desk writes them: NULL as a word, the date as day, month and year.
    const QList<QVariantList> before = server_->rows(
        "demo", "SELECT coalesce(p35, 'NULL'), coalesce(to_char(p36, 'DD.MM.YYYY'), 'NULL') "
                "FROM mark_mag WHERE id_mark_mag = 104");
    direct->transaction([&] {
        direct->execute("UPDATE mark_mag SET p35 = 'Б-104', p36 = '2026-12-21 10:15:00.250' "
                        "WHERE id_mark_mag = 104");
        // One audit row for each changed field; leaving out either would keep sheet 104 among the
        // unaudited changes.
        for (const QString& text : {sentence("p35", before[0][0].toString(), "Б-104"),
                                    sentence("p36", before[0][1].toString(), "21.12.2026")})
            direct->execute("INSERT INTO zem_log (\"table\", row_id, descr, zem_user, comp) "
                            "VALUES ('mark_mag', 104, ?, 'clerk', 'DEAN-PC')",
                            {Parameter::text(text)});
    });

    const ZemAdminRun run =
        zemAdmin(QStringList{"postgresql", "history"} + onServer() + QStringList{"--unaudited"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The mark is named beside its id, from the server's own estimation table.
    QVERIFY2(run.out.contains("\t103\tserver\t" + role +
                              "@127.0.0.1\tid_estimation: NULL -> 1 (отлично)\n"),
             qPrintable(run.out));
    // The tabs and the newline of the description must come out as the two-character sequences \t
    // and \n, keeping the whole record on one line.
    QVERIFY2(run.out.contains("\t103\tdesk\tivanova@PC-7 (" + role +
                              ")\tИсправлена опечатка\\n2026-12-21 10:00:00\\t103\\tserver\\tok\n"),
             qPrintable(run.out));
    // Both fields of 104 are described, and 10:15:00.250 on 21 December counts as the day
    // 21.12.2026, so nothing of this sheet is left to report.
    QVERIFY2(!run.out.contains("\t104\t"), qPrintable(run.out));
    // Four tabs make five columns in every line. Had the newline been printed raw, the second half
    // of the made-up text would stand alone with three tabs and fail here.
    for (const QString& line : run.out.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line.count('\t') == 4, qPrintable(line));
}

// Five wrong passwords close the login, the right one too; the owner's unlock opens it.
void TestPostgresqlDemo::unlockLiftsTheLockOut()
{
    // to_regprocedure gives NULL for a function that does not exist, so the test learns which
    // scripts built the database without raising an error.
    if (!serverHas("SELECT to_regprocedure('zem_unlock_login(text)') IS NOT NULL")) {
        const ZemAdminRun refused =
            zemAdmin(QStringList{"postgresql", "unlock"} + onServer() + QStringList{"asked"});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains("В базе данных нет функции zem_unlock_login: базу создали "
                                      "сценарии прежнего выпуска. Обновите её сценарием "
                                      "db/postgresql/06-upgrade.sql."),
                 qPrintable(refused.err));
        QSKIP("db/postgresql/02-functions.sql has no zem_unlock_login(text) yet: only the "
              "command's refusal of such a database is checked");
    }
    for (int i = 0; i < 5; ++i)
        signInMessage("asked", "wrong");
    // The sixth attempt has the right password and is still turned away, so the limit is checked
    // regardless of the password.
    QCOMPARE(signInMessage("asked", "asked1"), kThrottled);
    const ZemAdminRun run =
        zemAdmin(QStringList{"postgresql", "unlock"} + onServer() + QStringList{"asked"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.out, QString("Логин 'asked' снова может войти: прежние неверные пароли больше "
                              "не засчитываются в предел пяти за 15 минут.\n"));
    QCOMPARE(signInMessage("asked", "asked1"), QString());

    // The login is matched by case: Asked is unknown although asked exists.
    const ZemAdminRun unknown =
        zemAdmin(QStringList{"postgresql", "unlock"} + onServer() + QStringList{"Asked"});
    QCOMPARE(unknown.exitCode, 1);
    QVERIFY2(unknown.err.contains("Сотрудника с логином 'Asked' нет."), qPrintable(unknown.err));
}

void TestPostgresqlDemo::loadsAScaledUniversity()
{
    // The scripts make the clerks' role for the whole server: one ZEM 19 database a server.
    // A second server points libpq at its own certificate; the first one's comes back after.
    const QByteArray kept = qgetenv("PGPASSWORD");
    const QByteArray rootCertificate = qgetenv("PGSSLROOTCERT");
    // Declared before the server, so it runs after the server is destroyed, and also when a failed
    // check leaves the test early.
    const auto restore = qScopeGuard([&] { qputenv("PGSSLROOTCERT", rootCertificate); });
    PostgresServer server;
    qputenv("PGPASSWORD", server.superuserPassword().toUtf8());
    server.createDatabase("scaled");
    const ZemAdminRun run =
        zemAdmin(loadArguments(server.dataSource(), "scaled") + QStringList{"--scale", "0.002"});
    // Put back before the first check that could return; otherwise the later tests would offer
    // this server's password to the first one.
    qputenv("PGPASSWORD", kept);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.contains("\nУниверситет: групп "));
    const QString file = folder_.file("scaled.db");
    // The scale must equal the one given to the server's load, because the row counts of the two
    // are compared table by table.
    const ZemAdminRun demo =
        zemAdmin({"demo-db", file, "--bootstrap-login", kBootstrap, "--bootstrap-password",
                  kBootstrapPassword, "--scale", "0.002"});
    QVERIFY2(demo.exitCode == 0, qPrintable(demo.err));
    const SqliteFile scaled = SqliteFile::at(file);
    for (const char* table : {"s_fio", "mark_mag", "pas_rot_giv", "pas_rot_ret", "mm_user"})
        QCOMPARE(server.scalar("scaled", QStringLiteral("SELECT count(*) FROM %1").arg(table))
                     .toLongLong(),
                 scaled.rows(QStringLiteral("SELECT count(*) FROM %1").arg(table))
                     .value(0)
                     .value(0)
                     .toLongLong());
}

// The columns use empty values as signals, since a row's database has no name until the row runs.
// Empty arguments mean an ordinary load into that database, and an empty server means the test
// server's address. An empty password leaves PGPASSWORD alone, "unset" removes it, and any other
// value replaces it.
void TestPostgresqlDemo::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("SQL Server name") << loadArguments("SRV01", "empty") << QByteArray() << 2
                                     << "--server принимает pg:HOST или pg:HOST:PORT: SRV01";
    QTest::newRow("no database") << loadArguments("pg:127.0.0.1", "") << QByteArray() << 2
                                 << "параметр --database пуст";
    // The error must name the script at which the load stopped.
    QTest::newRow("wrong DBA password")
        << QStringList() << QByteArray("wrong") << 1 << "01-schema.sql";
    QTest::newRow("database missing")
        << loadArguments("", "nowhere") << QByteArray() << 1 << "nowhere";
    // Said before any connection, as the DBA's name is known by then.
    QTest::newRow("PGPASSWORD unset") << QStringList() << QByteArray("unset") << 1
                                      << "zem-admin: Не задан PGPASSWORD: задайте в нём пароль "
                                         "postgres и повторите команду, например: "
                                         "PGPASSWORD=... zem-admin postgresql ...\n";
}

void TestPostgresqlDemo::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // Each row its own empty database.
    const QString empty = QStringLiteral("empty_%1").arg(++emptyDatabases_);
    // Created even for the rows that name another database, so that the closing check can look at
    // it in every case.
    server_->createDatabase(empty);
    if (arguments.isEmpty())
        arguments = loadArguments(server_->dataSource(), empty);
    else if (arguments[3].isEmpty())
        arguments[3] = server_->dataSource();
    const QByteArray kept = qgetenv("PGPASSWORD");
    if (password == "unset")
        qunsetenv("PGPASSWORD");
    else if (!password.isEmpty())
        qputenv("PGPASSWORD", password);
    const ZemAdminRun run = zemAdmin(arguments);
    // Restored before the checks, because a failed one returns at once and the next row would run
    // with the wrong password or none.
    qputenv("PGPASSWORD", kept);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // Nothing half-loaded is left behind.
    QCOMPARE(server_->scalar(empty, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")
                 .toLongLong(),
             0);
}

// Runs the tests under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPostgresqlDemo)
#include "tst_postgresqldemo.moc"
