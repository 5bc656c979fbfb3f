// The database's own check of a return's right: a clerk's database login inserts a return
// only for a sheet that mm_user lets that clerk register, whatever the statement, on the
// embedded engine and once more over the SQL Server test server (ZEM_OVER_SQLSERVER), where
// the refusal arrives as SQL Server's error 50000.
#include "DeskDatabase.h"
#include "ShownError.h"
#include "data/Connection.h"
#include "data/SqliteReturnRights.h"
#ifdef ZEM_OVER_SQLSERVER
#include "TdsTestServer.h"
#endif

#include <QtTest>
#include <memory>

namespace {

const QDate kToday(2026, 12, 21);

} // namespace

class TestReturnRight : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
#ifdef ZEM_OVER_SQLSERVER
    std::unique_ptr<TdsTestServer> server_;
#endif
    int mine_ = 0;   // the clerk holds its right
    int theirs_ = 0; // another clerk holds its right
    int nobodys_ = 0;

    std::unique_ptr<Connection> asClerk(const QString& login)
    {
#ifdef ZEM_OVER_SQLSERVER
        auto con = std::make_unique<Connection>();
        con->setConnectionString(
            server_->connectionString(login, DeskDatabase::clerkDatabasePassword()));
        con->open();
        return con;
#else
        if (login == DeskDatabase::clerkDatabaseLogin())
            return db_->openAsClerk();
        auto con = std::make_unique<Connection>();
        con->setFileFolder(db_->file().folder());
        con->setConnectionString(db_->file().connectionString() + ";User ID=" + login +
                                 ";Password=" + DeskDatabase::clerkDatabasePassword());
        con->open();
        return con;
#endif
    }
    std::unique_ptr<Connection> asClerk()
    {
        return asClerk(DeskDatabase::clerkDatabaseLogin());
    }
    int returns()
    {
        return db_->file().scalar("SELECT count(*) FROM pas_rot_ret").toInt();
    }

private slots:
    void init()
    {
        db_ = std::make_unique<DeskDatabase>(kToday);
        mine_ = db_->addSheet(1);
        theirs_ = db_->addSheet(DeskDatabase::Sheet{1, false});
        nobodys_ = db_->addSheet(DeskDatabase::Sheet{1, false});
        // A second clerk, with a database login of their own and the right to one sheet.
        const QString hash = db_->file().scalar("SELECT password_hash FROM zem_login").toString();
        db_->file().run(
            {QString("INSERT INTO zem_login VALUES ('zem_u2', '%1', 'zem_clerk')").arg(hash),
             "INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, db_login, db_password) VALUES "
             "('other', 'unused', 100, 'zem_u2', 'x')",
             QString("INSERT INTO mm_user SELECT id_login, %1 FROM ZEM_USERS WHERE login = "
                     "'other'")
                 .arg(theirs_)});
#ifdef ZEM_OVER_SQLSERVER
        TdsTestServer::Options options;
        options.databaseFile = db_->file().path();
        server_ = std::make_unique<TdsTestServer>(options);
#endif
    }
    void cleanup()
    {
#ifdef ZEM_OVER_SQLSERVER
        server_.reset();
#endif
        db_.reset();
    }

    // %1: the clerk's sheet, %2: another clerk's, %3: nobody's.
    void aReturnNeedsTheClerksRight_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("inserted");
        QTest::newRow("own sheet") << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, "
                                      "'2026-12-21')"
                                   << 1;
        QTest::newRow("another clerk's sheet")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%2, '2026-12-21')" << 0;
        QTest::newRow("nobody's sheet")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%3, '2026-12-21')" << 0;
        QTest::newRow("own sheet and nobody's in one statement")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '2026-12-21'), (%3, "
               "'2026-12-21')"
            << 0;
        QTest::newRow("every issued sheet at once")
            << "INSERT INTO pas_rot_ret (ret, ret_date) SELECT giv, giv_date FROM pas_rot_giv" << 0;
    }
    void aReturnNeedsTheClerksRight()
    {
        QFETCH(QString, sql);
        QFETCH(int, inserted);
        auto con = asClerk();
        sql.replace("%1", QString::number(mine_))
            .replace("%2", QString::number(theirs_))
            .replace("%3", QString::number(nobodys_));
        const QString shown = shownBy([&] { con->execute(sql); });
        if (inserted)
            QCOMPARE(shown, QString());
        else
            QVERIFY2(shown.contains(QString::fromUtf8(kReturnWithoutRight)), qPrintable(shown));
        QCOMPARE(returns(), inserted);
#ifdef ZEM_OVER_SQLSERVER
        QCOMPARE(server_->total().errors, inserted ? QList<int>{} : QList<int>{50000});
#endif
    }

    // The right is the one held at the insert, not at the sign-in.
    void aRightTakenBackRefusesTheNextReturn()
    {
        auto con = asClerk();
        db_->file().run({QString("DELETE FROM mm_user WHERE id_mark_mag = %1").arg(mine_)});
        QVERIFY(shownBy([&] {
                    con->execute("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (?, ?)",
                                 {Parameter::integer(mine_),
                                  Parameter{QDate(kToday).startOfDay(), FieldType::Date}});
                }).contains(QString::fromUtf8(kReturnWithoutRight)));
        QCOMPARE(returns(), 0);
    }

    // Each clerk by their own database login, whatever its letter case.
    void eachClerkRegistersTheirOwnSheets()
    {
        auto other = asClerk("ZEM_U2");
        other->execute(QString("INSERT INTO pas_rot_ret VALUES (%1, '2026-12-21')").arg(theirs_));
        QVERIFY(!shownBy([&] {
                     other->execute(
                         QString("INSERT INTO pas_rot_ret VALUES (%1, '2026-12-21')").arg(mine_));
                 }).isEmpty());
        asClerk()->execute(QString("INSERT INTO pas_rot_ret VALUES (%1, '2026-12-21')").arg(mine_));
        QCOMPARE(returns(), 2);
    }

    // A sheet registered already is refused by the register's key first, which the desk tells
    // apart as another workstation's registration.
    void aSecondReturnIsRefusedByTheKey()
    {
        auto con = asClerk();
        con->execute(QString("INSERT INTO pas_rot_ret VALUES (%1, '2026-12-21')").arg(mine_));
        try {
            con->execute(QString("INSERT INTO pas_rot_ret VALUES (%1, '2026-12-22')").arg(mine_));
            QFAIL("a second return was taken");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), DatabaseError::Cause::DuplicateKey);
        }
    }

#ifndef ZEM_OVER_SQLSERVER
    void theCheckCannotBeDropped()
    {
        auto con = asClerk();
        QVERIFY(!shownBy([&] { con->execute("DROP TRIGGER temp.zem_return_right"); }).isEmpty());
        QVERIFY(
            !shownBy([&] {
                 con->execute(
                     QString("INSERT INTO pas_rot_ret VALUES (%1, '2026-12-21')").arg(nobodys_));
             }).isEmpty());
        QCOMPARE(returns(), 0);
    }
#endif
};

QTEST_GUILESS_MAIN(TestReturnRight)
#include "tst_returnright.moc"
