// What a clerk can do beside the program over SQL Server: with their own database login (which
// GET_USER hands out) or the bootstrap login of the settings file, connected through the
// program's ODBC engine or a bare ODBC client to the SQL Server test server, statement by
// statement. Every refusal arrives as SQL Server's error number and text, and a change that
// does go through is kept in the server's history, where zem-admin finds it without its audit
// rows.
#include "DeskDatabase.h"
#include "DirectOdbc.h"
#include "ServerAnswers.h"
#include "ShownError.h"
#include "TdsDatabase.h"
#include "TdsTestServer.h"
#include "TestFolder.h"
#include "data/Connection.h"
#include "data/sqlite/SqliteReturnRights.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <memory>

using ServerAnswers::kBadNewDigest;
using ServerAnswers::kInTransaction;
using ServerAnswers::kThrottled;
using ServerAnswers::kWrongLogin;

namespace {

const QString kBootstrapLogin = QStringLiteral("zem_boot");
const QString kBootstrapPassword = QStringLiteral("boot-pass");

// SQL Server's own English notice after a trigger's error, which the clerk never reads.
const QString kTriggerNotice = QStringLiteral("An error was raised during trigger execution.");

QString digestOf(const char* password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex().toUpper());
}

// What the client's ShiftUp makes of a scrambled database login or password.
QString unscrambled(const QString& text)
{
    QString result = text;
    for (QChar& c : result)
        c = QChar((c.unicode() + 5) % 256);
    return result;
}

// The call of GET_USER for the clerk as a client of its own writes it, with literals.
QString getUser(const QString& digest, const QString& newDigest = {})
{
    return QString("EXEC GET_USER N'clerk', '%1', %2, N'ZEM 19', N'10.0.0.9', N'ELSEWHERE', "
                   "N'clerk', N'0', N'4'")
        .arg(digest, newDigest.isNull() ? QString("NULL") : "'" + newDigest + "'");
}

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
    TestFolder asBuilt_;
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
    // The clerk's password in the sign-in, and the change indicator GET_USER answers with.
    void setClerkPassword(const char* password, int change = 100)
    {
        db_->file().run({QString("UPDATE ZEM_USERS SET pwd_hash = '%1', pwd_change = %2")
                             .arg(slowHash(digestOf(password)))
                             .arg(change)});
    }
    // SQL Server's numbers of the errors sent, without the notices that follow them.
    QList<int> errorsSent() const
    {
        QList<int> numbers = server_->total().errors;
        numbers.removeAll(3621);
        return numbers;
    }

private slots:
    // The database, with its slow hashes, is built once; each case starts from a copy of it
    // as built, so that it finds nothing of the case before it.
    void initTestCase()
    {
        db_ = std::make_unique<DeskDatabase>(QDate(2026, 12, 21));
        sheet_ = db_->addSheet(1);
        foreign_ = db_->addSheet(DeskDatabase::Sheet{1, false});
        db_->file().run({QString("INSERT INTO zem_login VALUES ('%1', '%2', 'zem_bootstrap')")
                             .arg(kBootstrapLogin, slowHash(kBootstrapPassword))});
        QVERIFY(QFile::copy(db_->file().path(), asBuilt_.file("zem.db")));
    }
    void init()
    {
        const QString file = db_->file().path();
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::copy(asBuilt_.file("zem.db"), file));
        TdsTestServer::Options options;
        options.databaseFile = file;
        options.trace = qEnvironmentVariableIsSet("ZEM_TDS_TRACE");
        server_ = std::make_unique<TdsTestServer>(options);
    }
    void cleanup() { server_.reset(); }

    // %1 in a statement: the clerk's sheet; %2: a sheet without the clerk's right.
    void eachDirectStatementIsRefusedByTheServer_data()
    {
        QTest::addColumn<bool>("bootstrap");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QList<int>>("numbers");
        QTest::addColumn<QString>("text");
        const bool clerk = false, bootstrap = true;
        const QList<int> denial{229}, identity{8102}, trigger{50000, 3616};
        QTest::newRow("clerk moves a grade to another student")
            << clerk << "UPDATE mark_mag SET id_student = 2 WHERE id_mark_mag = %1" << denial
            << denied("UPDATE", "mark_mag");
        QTest::newRow("clerk sets a column the desk does not write")
            << clerk << "UPDATE mark_mag SET ZEM_User = 'someone' WHERE id_mark_mag = %1" << denial
            << denied("UPDATE", "mark_mag");
        QTest::newRow("clerk sets the row's version")
            << clerk << "UPDATE mark_mag SET zem_version = 0 WHERE id_mark_mag = %1" << denial
            << denied("UPDATE", "mark_mag");
        QTest::newRow("clerk renumbers a grade record")
            << clerk << "UPDATE mark_mag SET id_mark_mag = 99999 WHERE id_mark_mag = %1" << identity
            << "Cannot update identity column 'id_mark_mag'.";
        QTest::newRow("clerk rewrites an audit row")
            << clerk << "UPDATE ZEM_LOG SET descr = 'nothing happened'" << denial
            << denied("UPDATE", "ZEM_LOG");
        QTest::newRow("clerk deletes the audit")
            << clerk << "DELETE FROM ZEM_LOG" << denial << denied("DELETE", "ZEM_LOG");
        QTest::newRow("clerk writes the history")
            << clerk
            << "INSERT INTO mark_mag_history (id_mark_mag, db_login, changed_at, "
               "db_transaction) VALUES (%1, 'x', '2026-12-21', 'x')"
            << denial << denied("INSERT", "mark_mag_history");
        QTest::newRow("clerk changes the history")
            << clerk << "UPDATE mark_mag_history SET db_login = 'x'" << denial
            << denied("UPDATE", "mark_mag_history");
        QTest::newRow("clerk deletes the history")
            << clerk << "DELETE FROM mark_mag_history" << denial
            << denied("DELETE", "mark_mag_history");
        QTest::newRow("clerk registers a sheet without the right")
            << clerk << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%2, '21.12.2026')"
            << trigger << QString::fromUtf8(kReturnWithoutRight);
        QTest::newRow("bootstrap reads a grade")
            << bootstrap << "SELECT id_estimation FROM mark_mag" << denial
            << denied("SELECT", "mark_mag");
        QTest::newRow("bootstrap reads the clerks")
            << bootstrap << "SELECT db_login, db_password FROM ZEM_USERS" << denial
            << denied("SELECT", "ZEM_USERS");
        QTest::newRow("bootstrap writes an audit row")
            << bootstrap
            << "INSERT INTO ZEM_LOG ([table], [row_id], [descr]) VALUES ('mark_mag', %1, 'x')"
            << denial << denied("INSERT", "ZEM_LOG");
        QTest::newRow("bootstrap registers a sheet")
            << bootstrap << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '21.12.2026')"
            << denial << denied("INSERT", "pas_rot_ret");
        QTest::newRow("clerk changes the mark of a sheet without the right")
            << clerk << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = %2" << trigger
            << QString::fromUtf8(kUpdateWithoutRight);
        QTest::newRow("clerk changes every mark at once")
            << clerk << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag > 0" << trigger
            << QString::fromUtf8(kUpdateWithoutRight);
        QTest::newRow("clerk changes a mark of its own and one without the right in a transaction")
            << clerk
            << "BEGIN TRAN; UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = %1; "
               "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = %2; COMMIT TRAN"
            << trigger << QString::fromUtf8(kUpdateWithoutRight);
    }
    void eachDirectStatementIsRefusedByTheServer()
    {
        QFETCH(bool, bootstrap);
        QFETCH(QString, sql);
        QFETCH(QList<int>, numbers);
        QFETCH(QString, text);
        auto con = connect(bootstrap);
        sql.replace("%1", QString::number(sheet_)).replace("%2", QString::number(foreign_));
        const QString shown = shownBy([&] { con->execute(sql); });
        QVERIFY2(shown.contains(text) && !shown.contains(kTriggerNotice), qPrintable(shown));
        QCOMPARE(errorsSent(), numbers);
        // Nothing of it stays, and the session goes on.
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM pas_rot_ret").toInt(), 0);
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM mark_mag_history").toInt(), 0);
        QCOMPARE(db_->file()
                     .scalar("SELECT count(*) FROM mark_mag WHERE id_student = 1 AND "
                             "ZEM_User IS NULL AND id_estimation IS NULL")
                     .toInt(),
                 2);
        if (!bootstrap)
            QCOMPARE(
                con->execute(
                    QString("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '2026-12-21')")
                        .arg(sheet_)),
                1);
    }

    // The bootstrap login may begin a transaction, as on SQL Server, and GET_USER inside it
    // checks and records nothing: rolling back undoes no attempt, and the right password gets
    // the answer a wrong one gets. Sent by a client of its own, as one batch.
    void theRollbackTrickChecksNoPassword_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("newPassword");
        QTest::newRow("a wrong password") << "guess" << QString();
        QTest::newRow("the right password") << "clerk-pass" << QString();
        QTest::newRow("a change") << "clerk-pass"
                                  << "new-pass";
    }
    void theRollbackTrickChecksNoPassword()
    {
        QFETCH(QString, password);
        QFETCH(QString, newPassword);
        setClerkPassword("clerk-pass");
        const QString before =
            db_->file().scalar("SELECT pwd_hash || db_password FROM ZEM_USERS").toString();
        DirectOdbc boot(server_->port(), kBootstrapLogin, kBootstrapPassword);
        QVERIFY2(boot.connected(), qPrintable(boot.error()));
        const QString call =
            getUser(digestOf(password.toLatin1()),
                    newPassword.isNull() ? QString() : digestOf(newPassword.toLatin1()));
        for (int attempt = 1; attempt <= 10; ++attempt) {
            const QStringList answer = boot.firstRow("BEGIN TRAN; " + call + "; ROLLBACK TRAN");
            QCOMPARE(answer, (QStringList{"", "", "0", "100", kInTransaction, "0"}));
        }
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_SIGNIN").toInt(), 0);
        QCOMPARE(db_->file().scalar("SELECT pwd_hash || db_password FROM ZEM_USERS").toString(),
                 before);
        // Outside a transaction the attempt is checked and recorded.
        QCOMPARE(boot.firstRow(getUser(digestOf("guess"))).value(4), kWrongLogin);
        QCOMPARE(db_->file().scalar("SELECT outcome FROM ZEM_SIGNIN").toString(), QString("wrong"));
    }

    // A transaction the bootstrap login keeps open holds no other workstation's sign-in: it
    // can read nothing, so it keeps no lock on the database.
    void aTransactionOfTheBootstrapLoginHoldsNoSignIn()
    {
        setClerkPassword("clerk-pass");
        DirectOdbc holder(server_->port(), kBootstrapLogin, kBootstrapPassword);
        QVERIFY(holder.execute("BEGIN TRAN"));
        QVERIFY(!holder.execute("SELECT count(*) FROM sqlite_schema"));
        QVERIFY2(holder.error().startsWith("[229]"), qPrintable(holder.error()));
        DirectOdbc other(server_->port(), kBootstrapLogin, kBootstrapPassword);
        const QStringList answer = other.firstRow(getUser(digestOf("clerk-pass")));
        QVERIFY2(answer.size() == 6, qPrintable(other.error()));
        QCOMPARE(answer[4], QString());
        QCOMPARE(unscrambled(answer[0]), DeskDatabase::clerkDatabaseLogin());
        QVERIFY(holder.execute("ROLLBACK TRAN"));
    }

    // While a change is demanded GET_USER hands out the database login only with the change,
    // whose new digest it checks; the change gives the clerk's login a new secret, and the old
    // one opens nothing any more.
    void aChangeRotatesTheClerksDatabasePassword()
    {
        setClerkPassword("clerk-pass", -1);
        DirectOdbc boot(server_->port(), kBootstrapLogin, kBootstrapPassword);
        const QString id = QString::number(db_->clerkId());
        QCOMPARE(boot.firstRow(getUser(digestOf("clerk-pass"))),
                 (QStringList{"", "", id, "-1", "", "0"}));
        QCOMPARE(boot.firstRow(getUser(digestOf("clerk-pass"), "x")).value(4), kBadNewDigest);

        const QStringList changed = boot.firstRow(getUser(digestOf("clerk-pass"), digestOf("new")));
        QCOMPARE(changed.mid(2), (QStringList{id, "100", "", "0"}));
        QCOMPARE(unscrambled(changed[0]), DeskDatabase::clerkDatabaseLogin());
        const QString secret = unscrambled(changed[1]);
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{24}$").match(secret).hasMatch());

        DirectOdbc old(server_->port(), DeskDatabase::clerkDatabaseLogin(),
                       DeskDatabase::clerkDatabasePassword());
        QVERIFY(!old.connected());
        QVERIFY2(old.error().startsWith("[18456]"), qPrintable(old.error()));
        DirectOdbc renewed(server_->port(), DeskDatabase::clerkDatabaseLogin(), secret);
        QVERIFY2(renewed.connected(), qPrintable(renewed.error()));
    }

    // A blocked clerk's own database login is disabled, as SQL Server disables it, until the
    // refusal is cleared.
    void aBlockedClerksLoginIsDisabled()
    {
        db_->file().run({"UPDATE ZEM_USERS SET refusal = 'Заблокирован.'"});
        const QString shown = shownBy([&] { connect(false); });
        QVERIFY2(shown.contains(QString("Login failed for user '%1'. Reason: The account is "
                                        "disabled.")
                                    .arg(DeskDatabase::clerkDatabaseLogin())),
                 qPrintable(shown));
        QCOMPARE(errorsSent(), QList<int>{18470});
        db_->file().run({"UPDATE ZEM_USERS SET refusal = NULL"});
        QVERIFY(connect(false)->isOpen());
    }

    // GET_MARK_MAG reads a grade record only of a sheet the clerk has the right to; the refusal
    // is SQL Server's THROW, by the program's engine and by a client of its own alike.
    void aClerkReadsOnlyTheRecordsOfItsSheets_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("direct");
        QTest::newRow("its own sheet") << true << false;
        QTest::newRow("another sheet") << false << false;
        QTest::newRow("another sheet, by a client of its own") << false << true;
    }
    void aClerkReadsOnlyTheRecordsOfItsSheets()
    {
        QFETCH(bool, own);
        QFETCH(bool, direct);
        const int sheet = own ? sheet_ : foreign_;
        QString shown;
        int rows = 0;
        if (direct) {
            DirectOdbc clerk(server_->port(), DeskDatabase::clerkDatabaseLogin(),
                             DeskDatabase::clerkDatabasePassword());
            rows = clerk.firstRow(QString("EXEC GET_MARK_MAG %1").arg(sheet)).size() > 0;
            shown = clerk.error();
        } else {
            auto con = connect(false);
            shown = shownBy([&] {
                Result record = con->callProcedure("GET_MARK_MAG;1", {Parameter::integer(sheet)});
                while (record.next())
                    ++rows;
            });
        }
        QCOMPARE(rows, own ? 1 : 0);
        QCOMPARE(shown.contains(QString::fromUtf8(kReadWithoutRight)), !own);
        QCOMPARE(errorsSent(), own ? QList<int>{} : QList<int>{50000});
    }

    // The time of an audit row is the server's, whatever the clerk sent.
    void anAuditRowIsDatedByTheServer()
    {
        auto con = connect(false);
        con->execute(QString("INSERT INTO ZEM_LOG ([table], [row_id], [descr], [ZEM_User], "
                             "[comp], log_time) VALUES ('mark_mag', %1, N'Исправлена опечатка', "
                             "'other', 'PC', '2001-01-01 00:00:00')")
                         .arg(sheet_));
        const QDateTime stored = QDateTime::fromString(
            db_->file().scalar("SELECT log_time FROM ZEM_LOG").toString(), "yyyy-MM-dd HH:mm:ss");
        QVERIFY(qAbs(stored.secsTo(QDateTime::currentDateTime())) < 120);
    }

    // Under SQL Server's collation, which ignores letter case and trailing blanks, GET_USER
    // still tells logins apart exactly, in the lookup and in the limit's count, and a refusal of
    // blanks still blocks: on a database whose texts compare as SQL Server compares them.
    void aLoginIsMatchedExactlyUnderTheServersCollation_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("other case") << "CLERK";
        QTest::newRow("a trailing blank") << "clerk ";
    }
    void aLoginIsMatchedExactlyUnderTheServersCollation()
    {
        QFETCH(QString, spelling);
        sqlserver::registerServerCollation();
        SqliteFile file({}, "zem.db");
        {
            QFile script(ZEM_DB_SCRIPTS "/embedded/schema.sql");
            QVERIFY(script.open(QIODevice::ReadOnly));
            QFile collated(file.folder() + "/schema.sql");
            QVERIFY(collated.open(QIODevice::WriteOnly));
            collated.write(
                sqlserver::withServerCollation(QString::fromUtf8(script.readAll())).toUtf8());
        }
        file.runScript(file.folder() + "/schema.sql");
        file.runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        file.run({QString("INSERT INTO zem_login VALUES ('%1', '%2', 'zem_bootstrap'), ('zem_u1', "
                          "'%3', 'zem_clerk')")
                      .arg(kBootstrapLogin, slowHash(kBootstrapPassword), slowHash("u1-pass")),
                  QString("INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, db_login, "
                          "db_password) VALUES ('clerk', '%1', 100, 'zem_u1', 'u1-pass')")
                      .arg(slowHash(digestOf("clerk-pass"))),
                  "INSERT INTO t_fio VALUES (1, 'Смирнова А. В.')"});
        TdsTestServer::Options options;
        options.databaseFile = file.path();
        server_ = std::make_unique<TdsTestServer>(options);

        // The server compares as SQL Server does.
        DirectOdbc clerk(server_->port(), "zem_u1", "u1-pass");
        QCOMPARE(clerk.integer("SELECT count(*) FROM t_fio WHERE t_fio = N'СМИРНОВА а. в.  '"), 1);

        DirectOdbc boot(server_->port(), kBootstrapLogin, kBootstrapPassword);
        const QString call =
            getUser(digestOf("clerk-pass")).replace("N'clerk'", "N'" + spelling + "'");
        for (int attempt = 1; attempt <= 5; ++attempt)
            QCOMPARE(boot.firstRow(call).value(4), kWrongLogin);
        QCOMPARE(boot.firstRow(call).value(4), kThrottled);
        const QStringList right = boot.firstRow(getUser(digestOf("clerk-pass")));
        QCOMPARE(right.value(4), QString());
        QCOMPARE(unscrambled(right.value(0)), QString("zem_u1"));

        file.run({"UPDATE ZEM_USERS SET refusal = ' '"});
        DirectOdbc blocked(server_->port(), "zem_u1", "u1-pass");
        QVERIFY2(blocked.error().startsWith("[18470]"), qPrintable(blocked.error()));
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
        // The row's version, which a clerk may read beside the key, is the server's to raise.
        const QString version =
            QString("SELECT zem_version FROM mark_mag WHERE id_mark_mag = %1").arg(sheet_);
        const qint64 read = db_->file().scalar(version).toLongLong();
        QCOMPARE(con->run(version).next() ? 1 : 0, 1);
        QCOMPARE(con->execute("UPDATE mark_mag SET id_estimation = 4 WHERE id_mark_mag = ?",
                              {Parameter::integer(sheet_)}),
                 1);
        QVERIFY(db_->file().scalar(version).toLongLong() > read);
        QCOMPARE(con->execute("UPDATE mark_mag SET id_estimation = 5 WHERE id_mark_mag = ? AND "
                              "zem_version = ?",
                              {Parameter::integer(sheet_), Parameter::integer(read)}),
                 0);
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
                     lines[0].endsWith("id_estimation: NULL -> 4 (неудовлетворительно)"),
                 qPrintable(lines[0]));
    }
};

QTEST_GUILESS_MAIN(TestDirectAccess)
#include "tst_directaccess.moc"
