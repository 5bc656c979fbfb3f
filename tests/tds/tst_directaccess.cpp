// What a clerk can do beside the program over SQL Server: with their own database login (which
// GET_USER hands out) or the bootstrap login of the settings file, connected through the
// program's ODBC engine to the SQL Server test server, statement by statement. Every refusal
// arrives as SQL Server's error number and text, and a change that does go through is kept in
// the server's history, where zem-admin finds it without its audit rows.
#include "DeskDatabase.h"
#include "ShownError.h"
#include "TdsTestServer.h"
#include "data/Connection.h"
#include "data/SqliteReturnRights.h"
#include "data/SqliteSecurity.h"

#include <QProcess>
#include <QtTest>
#include <memory>

namespace {

const QString kBootstrapLogin = QStringLiteral("zem_boot");
const QString kBootstrapPassword = QStringLiteral("boot-pass");

// SQL Server's texts for the database "zem".
QString denied(const char* permission, const char* object)
{
    return QString("The %1 permission was denied on the object '%2', database 'zem', schema "
                   "'dbo'.")
        .arg(permission, object);
}

} // namespace

class TestDirectAccess : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
    std::unique_ptr<TdsTestServer> server_;
    int sheet_ = 0;   // the clerk may register it
    int foreign_ = 0; // the clerk may not

    std::unique_ptr<Connection> connect(bool bootstrap)
    {
        auto con = std::make_unique<Connection>();
        con->setConnectionString(
            bootstrap ? server_->connectionString(kBootstrapLogin, kBootstrapPassword)
                      : server_->connectionString(DeskDatabase::clerkDatabaseLogin(),
                                                  DeskDatabase::clerkDatabasePassword()));
        con->open();
        return con;
    }
    // SQL Server's numbers of the errors sent, without the notices that follow them.
    QList<int> errorsSent() const
    {
        QList<int> numbers = server_->total().errors;
        numbers.removeAll(3621);
        return numbers;
    }

private slots:
    void init()
    {
        db_ = std::make_unique<DeskDatabase>(QDate(2026, 12, 21));
        sheet_ = db_->addSheet(1);
        foreign_ = db_->addSheet(DeskDatabase::Sheet{1, false});
        db_->file().run({QString("INSERT INTO zem_login VALUES ('%1', '%2', 'zem_bootstrap')")
                             .arg(kBootstrapLogin, slowHash(kBootstrapPassword))});
        TdsTestServer::Options options;
        options.databaseFile = db_->file().path();
        options.trace = qEnvironmentVariableIsSet("ZEM_TDS_TRACE");
        server_ = std::make_unique<TdsTestServer>(options);
    }
    void cleanup()
    {
        server_.reset();
        db_.reset();
    }

    // %1 in a statement: the clerk's sheet; %2: a sheet without the clerk's right.
    void eachDirectStatementIsRefusedByTheServer_data()
    {
        QTest::addColumn<bool>("bootstrap");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");
        const bool clerk = false, bootstrap = true;
        QTest::newRow("clerk moves a grade to another student")
            << clerk << "UPDATE mark_mag SET id_student = 2 WHERE id_mark_mag = %1" << 229
            << denied("UPDATE", "mark_mag");
        QTest::newRow("clerk sets a column the desk does not write")
            << clerk << "UPDATE mark_mag SET ZEM_User = 'someone' WHERE id_mark_mag = %1" << 229
            << denied("UPDATE", "mark_mag");
        QTest::newRow("clerk renumbers a grade record")
            << clerk << "UPDATE mark_mag SET id_mark_mag = 99999 WHERE id_mark_mag = %1" << 8102
            << "Cannot update identity column 'id_mark_mag'.";
        QTest::newRow("clerk rewrites an audit row")
            << clerk << "UPDATE ZEM_LOG SET descr = 'nothing happened'" << 229
            << denied("UPDATE", "ZEM_LOG");
        QTest::newRow("clerk deletes the audit")
            << clerk << "DELETE FROM ZEM_LOG" << 229 << denied("DELETE", "ZEM_LOG");
        QTest::newRow("clerk writes the history")
            << clerk
            << "INSERT INTO mark_mag_history (id_mark_mag, db_login, changed_at, "
               "db_transaction) VALUES (%1, 'x', '2026-12-21', 'x')"
            << 229 << denied("INSERT", "mark_mag_history");
        QTest::newRow("clerk changes the history")
            << clerk << "UPDATE mark_mag_history SET db_login = 'x'" << 229
            << denied("UPDATE", "mark_mag_history");
        QTest::newRow("clerk deletes the history") << clerk << "DELETE FROM mark_mag_history" << 229
                                                   << denied("DELETE", "mark_mag_history");
        QTest::newRow("clerk registers a sheet without the right")
            << clerk << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%2, '21.12.2026')" << 50000
            << QString::fromUtf8(kReturnWithoutRight);
        QTest::newRow("bootstrap reads a grade")
            << bootstrap << "SELECT id_estimation FROM mark_mag" << 229
            << denied("SELECT", "mark_mag");
        QTest::newRow("bootstrap reads the clerks")
            << bootstrap << "SELECT db_login, db_password FROM ZEM_USERS" << 229
            << denied("SELECT", "ZEM_USERS");
        QTest::newRow("bootstrap writes an audit row")
            << bootstrap
            << "INSERT INTO ZEM_LOG ([table], [row_id], [descr]) VALUES ('mark_mag', %1, 'x')"
            << 229 << denied("INSERT", "ZEM_LOG");
        QTest::newRow("bootstrap registers a sheet")
            << bootstrap << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '21.12.2026')"
            << 229 << denied("INSERT", "pas_rot_ret");
        // Its locks would keep every workstation from signing in.
        QTest::newRow("bootstrap begins a transaction")
            << bootstrap << "BEGIN TRAN" << 50000
            << "A login that may change no table may not begin a transaction in database 'zem'.";
    }
    void eachDirectStatementIsRefusedByTheServer()
    {
        QFETCH(bool, bootstrap);
        QFETCH(QString, sql);
        QFETCH(int, number);
        QFETCH(QString, text);
        auto con = connect(bootstrap);
        sql.replace("%1", QString::number(sheet_)).replace("%2", QString::number(foreign_));
        const QString shown = shownBy([&] { con->execute(sql); });
        QVERIFY2(shown.contains(text), qPrintable(shown));
        QCOMPARE(errorsSent(), QList<int>{number});
        // Nothing of it stays, and the session goes on.
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM pas_rot_ret").toInt(), 0);
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM mark_mag_history").toInt(), 0);
        QCOMPARE(db_->file()
                     .scalar("SELECT count(*) FROM mark_mag WHERE id_student = 1 AND "
                             "ZEM_User IS NULL")
                     .toInt(),
                 2);
        if (!bootstrap)
            QCOMPARE(
                con->execute(
                    QString("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '2026-12-21')")
                        .arg(sheet_)),
                1);
    }

    // The bootstrap login runs GET_USER and nothing else.
    void theBootstrapLoginExecutesGetUserAlone()
    {
        auto con = connect(true);
        Result answer = con->callProcedure(
            "GET_USER;1",
            {Parameter::text("clerk"), Parameter::text("WRONG"), Parameter::null(FieldType::Text),
             Parameter::text("ZEM 19"), Parameter::text("127.0.0.1"), Parameter::text("PC"),
             Parameter::text("clerk"), Parameter::text("0"), Parameter::text("4")});
        QVERIFY(answer.next());
        QCOMPARE(answer.value(4).toString(), QString("Неверно ввели логин или пароль."));
        const QString shown =
            shownBy([&] { con->callProcedure("GET_MARK_MAG;1", {Parameter::integer(sheet_)}); });
        QVERIFY2(shown.contains(denied("EXECUTE", "GET_MARK_MAG")), qPrintable(shown));
        QCOMPARE(errorsSent(), QList<int>{229});
    }

    // A clerk's direct change of a mark goes through, with no audit row; the server keeps it
    // under the clerk's database login, and zem-admin lists it as unaudited.
    void aDirectUpdateIsKeptAndListedAsUnaudited()
    {
        auto con = connect(false);
        QCOMPARE(con->execute("UPDATE mark_mag SET id_estimation = 4 WHERE id_mark_mag = ?",
                              {Parameter::integer(sheet_)}),
                 1);
        con.reset();
        const QList<QVariantList> rows =
            db_->file().rows("SELECT id_mark_mag, db_login FROM mark_mag_history");
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0].toInt(), sheet_);
        QCOMPARE(rows[0][1].toString(), DeskDatabase::clerkDatabaseLogin());

        server_.reset();
        QProcess admin;
        admin.start(ZEM_ADMIN_PATH, {"history", db_->file().path(), "--unaudited"});
        QVERIFY(admin.waitForFinished(60000));
        QCOMPARE(admin.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(admin.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QString("\t%1\t").arg(sheet_)) &&
                     lines[0].contains(DeskDatabase::clerkDatabaseLogin()) &&
                     lines[0].endsWith("id_estimation: NULL -> 4"),
                 qPrintable(lines[0]));
    }
};

QTEST_GUILESS_MAIN(TestDirectAccess)
#include "tst_directaccess.moc"
