// zem-admin's demo database on a PostgreSQL server (postgresql demo-db), loaded into the
// test's own server as an administrator loads it.
#include "PostgresServer.h"
#include "SqliteFile.h"
#include "TestFolder.h"
#include "ZemAdminProcess.h"
#include "data/Connection.h"

#include <QScopeGuard>
#include <QTest>
#include <memory>

namespace {

const QString kBootstrap = QStringLiteral("zem_demo_boot");
const QString kBootstrapPassword = QStringLiteral("boot-Пароль");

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
    void loadsAScaledUniversity();
    void refusals_data();
    void refusals();

private:
    qint64 serverCount(const QString& database, const QString& table) const
    {
        return server_->scalar(database, "SELECT count(*) FROM " + table).toLongLong();
    }

    std::unique_ptr<PostgresServer> server_;
    TestFolder folder_;
    QString embedded_;
    int emptyDatabases_ = 0;
};

void TestPostgresqlDemo::initTestCase()
{
    if (!PostgresServer::available())
        QSKIP("PostgreSQL 15 is not installed (scripts/setup-debian installs it)");
    server_ = std::make_unique<PostgresServer>();
    // The tool reads the DBA's password as psql does.
    qputenv("PGPASSWORD", server_->superuserPassword().toUtf8());
    server_->createDatabase("demo");
    const ZemAdminRun run = zemAdmin(loadArguments(server_->dataSource(), "demo"));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.contains("demo on " + server_->dataSource()));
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
        const QString name = QString::fromLatin1(table).remove(u'"');
        const qint64 rows = demo.rows(QStringLiteral("SELECT count(*) FROM [%1]").arg(name))
                                .value(0)
                                .value(0)
                                .toLongLong();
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
    const QString release =
        server_->scalar("demo", "SELECT current_release FROM zem_release").toString();
    Connection bootstrap;
    bootstrap.setConnectionString(
        server_->connectionString("demo", kBootstrap, kBootstrapPassword));
    bootstrap.open();
    const QList<QVariantList> clerks =
        server_->rows("demo", "SELECT login, db_login, db_password FROM zem_users "
                              "WHERE coalesce(refusal, '') = ''");
    QVERIFY(!clerks.isEmpty());
    for (const QVariantList& clerk : clerks) {
        const QString login = clerk.value(0).toString();
        // The demo's password, hashed anew by the server.
        Result answer = bootstrap.run(
            "SELECT message, id_login FROM get_user(?, upper(md5(convert_to(?, 'WIN1251'))), '', "
            "?, '127.0.0.1', 'test', '', '', '')",
            {Parameter::text(login), Parameter::text(login + "1"), Parameter::text(release)});
        QVERIFY(answer.next());
        QCOMPARE(answer.value(0).toString(), QString());
        QVERIFY(answer.value(1).toLongLong() > 0);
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
    QCOMPARE(clerk.size(), 1);
    const QString role = clerk[0][0].toString();
    Connection direct;
    direct.setConnectionString(server_->connectionString("demo", role, clerk[0][1].toString()));
    direct.open();
    QCOMPARE(direct.execute("UPDATE mark_mag SET p35 = 'напрямую' WHERE id_mark_mag = 102"), 1);
    Connection bootstrap;
    bootstrap.setConnectionString(
        server_->connectionString("demo", kBootstrap, kBootstrapPassword));
    bootstrap.open();
    bootstrap.run("SELECT * FROM get_user('clerk', 'WRONG', NULL, 'ZEM 19', '10.0.0.5', "
                  "'DEAN-PC', 'clerk', '0', '4')");

    const QStringList onServer = {"--server", server_->dataSource(), "--database", "demo", "--user",
                                  "postgres"};
    const QString changed = role + "@127.0.0.1\tp35: ";
    const ZemAdminRun story =
        zemAdmin(QStringList{"postgresql", "history"} + onServer + QStringList{"102"});
    QVERIFY2(story.exitCode == 0, qPrintable(story.err));
    QVERIFY2(story.out.contains("\tserver\t" + changed) && story.out.contains("-> напрямую"),
             qPrintable(story.out));
    const ZemAdminRun unaudited =
        zemAdmin(QStringList{"postgresql", "history"} + onServer + QStringList{"--unaudited"});
    QVERIFY2(unaudited.exitCode == 0, qPrintable(unaudited.err));
    QVERIFY2(unaudited.out.contains("\t102\t" + changed), qPrintable(unaudited.out));
    const ZemAdminRun signIns =
        zemAdmin(QStringList{"postgresql", "signins"} + onServer + QStringList{"--login", "clerk"});
    QVERIFY2(signIns.exitCode == 0, qPrintable(signIns.err));
    QVERIFY2(signIns.out.contains("\tclerk\twrong\t10.0.0.5\tDEAN-PC\tZEM 19\n"),
             qPrintable(signIns.out));
    // Without the sheet, the command answers with its usage.
    const ZemAdminRun usage = zemAdmin(QStringList{"postgresql", "history"} + onServer);
    QCOMPARE(usage.exitCode, 2);
    QVERIFY2(usage.err.contains("usage: zem-admin postgresql history"), qPrintable(usage.err));
}

void TestPostgresqlDemo::loadsAScaledUniversity()
{
    // The scripts make the clerks' role for the whole server: one ZEM 19 database a server.
    // A second server points libpq at its own certificate; the first one's comes back after.
    const QByteArray kept = qgetenv("PGPASSWORD");
    const QByteArray rootCertificate = qgetenv("PGSSLROOTCERT");
    const auto restore = qScopeGuard([&] { qputenv("PGSSLROOTCERT", rootCertificate); });
    PostgresServer server;
    qputenv("PGPASSWORD", server.superuserPassword().toUtf8());
    server.createDatabase("scaled");
    const ZemAdminRun run =
        zemAdmin(loadArguments(server.dataSource(), "scaled") + QStringList{"--scale", "0.002"});
    qputenv("PGPASSWORD", kept);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.contains("University: "));
    const QString file = folder_.file("scaled.db");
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

void TestPostgresqlDemo::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("SQL Server name")
        << loadArguments("SRV01", "empty") << QByteArray() << 2 << "--server takes pg:HOST";
    QTest::newRow("no database") << loadArguments("pg:127.0.0.1", "") << QByteArray() << 2
                                 << "--database is empty";
    QTest::newRow("wrong DBA password")
        << QStringList() << QByteArray("wrong") << 1 << "01-schema.sql";
    QTest::newRow("database missing")
        << loadArguments("", "nowhere") << QByteArray() << 1 << "nowhere";
}

void TestPostgresqlDemo::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // Each row its own empty database.
    const QString empty = QStringLiteral("empty_%1").arg(++emptyDatabases_);
    server_->createDatabase(empty);
    if (arguments.isEmpty())
        arguments = loadArguments(server_->dataSource(), empty);
    else if (arguments[3].isEmpty())
        arguments[3] = server_->dataSource();
    const QByteArray kept = qgetenv("PGPASSWORD");
    if (!password.isEmpty())
        qputenv("PGPASSWORD", password);
    const ZemAdminRun run = zemAdmin(arguments);
    qputenv("PGPASSWORD", kept);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // Nothing half-loaded is left behind.
    QCOMPARE(server_->scalar(empty, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")
                 .toLongLong(),
             0);
}

QTEST_GUILESS_MAIN(TestPostgresqlDemo)
#include "tst_postgresqldemo.moc"
