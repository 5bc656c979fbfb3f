// The database's own check of a return's right: a clerk's database login inserts a return
// only for a sheet that mm_user lets that clerk register, whatever the statement; the owner
// is not limited. Over each engine, from the same fixture: the embedded engine, the SQL Server
// test server, where the refusal arrives as SQL Server's error 50000, and the test's own
// PostgreSQL, loaded by zem-admin's loader.
#include "DeskDatabase.h"
#include "ShownError.h"
#include "SqlServerTestEngine.h"
#include "TdsTestServer.h"
#include "TestEngine.h"
#include "data/Connection.h"
#include "data/sqlite/SqliteReturnRights.h"

#include <QtTest>
#include <memory>

namespace {

const QDate kToday(2026, 12, 21);

// The clerk of the fixture, a second clerk with a database login of their own, and a sheet
// for each and one that nobody may register.
struct Fixture {
    std::unique_ptr<DeskDatabase> db = std::make_unique<DeskDatabase>(kToday);
    int mine = db->addSheet(1);
    int theirs = db->addSheet(DeskDatabase::Sheet{1, false});
    int nobodys = db->addSheet(DeskDatabase::Sheet{1, false});

    Fixture()
    {
        const QString hash = db->file().scalar("SELECT password_hash FROM zem_login").toString();
        db->file().run(
            {QString("INSERT INTO zem_login VALUES ('zem_u2', '%1', 'zem_clerk')").arg(hash),
             "INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, db_login, db_password) VALUES "
             "('other', 'unused', 100, 'zem_u2', 'x')",
             QString("INSERT INTO mm_user SELECT id_login, %1 FROM ZEM_USERS WHERE login = "
                     "'other'")
                 .arg(theirs)});
    }
};

} // namespace

class TestReturnRight : public QObject {
    Q_OBJECT

public:
    explicit TestReturnRight(TestEngine& engine)
        : engine_(engine)
    {
    }

private:
    TestEngine& engine_;
    // The fixture that every case's database copies.
    std::unique_ptr<Fixture> fixture_;
    int mine_ = 0;
    int theirs_ = 0;
    int nobodys_ = 0;

    // A clerk's own connection by their database login, as a clerk could open one beside the
    // program.
    std::unique_ptr<Connection> asClerk(const QString& login = DeskDatabase::clerkDatabaseLogin())
    {
        return engine_.connect(
            login, engine_.loadedPassword(login, DeskDatabase::clerkDatabasePassword()));
    }
    // From outside, as the database's owner.
    void run(const QString& sql) { engine_.run(sql); }
    int returns() { return engine_.scalar("SELECT count(*) FROM pas_rot_ret").toInt(); }
    void insertAsClerk(Connection& con, int sheet)
    {
        con.execute("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (?, ?)",
                    {Parameter::integer(sheet), Parameter{kToday.startOfDay(), FieldType::Date}});
    }
    static bool refused(const QString& shown)
    {
        return shown.contains(QString::fromUtf8(kReturnWithoutRight));
    }

private slots:
    void initTestCase()
    {
        ZEM_SKIP_UNLESS_AVAILABLE(engine_);
        fixture_ = std::make_unique<Fixture>();
        mine_ = fixture_->mine;
        theirs_ = fixture_->theirs;
        nobodys_ = fixture_->nobodys;
        engine_.prepareFromFile(fixture_->db->file().path());
    }

    void init() { engine_.freshDatabase(); }
    void cleanup() { engine_.discardDatabase(); }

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
            QVERIFY2(refused(shown), qPrintable(shown));
        QCOMPARE(returns(), inserted);
        if (engine_.kind() == TestEngine::Kind::SqlServer) {
            // SQL Server follows a trigger's error with its 3616.
            QCOMPARE(static_cast<SqlServerTestEngine&>(engine_).server().total().errors,
                     inserted ? QList<int>{} : QList<int>({50000, 3616}));
        }
    }

    // The right is the one held at the insert, not at the sign-in.
    void aRightTakenBackRefusesTheNextReturn()
    {
        auto con = asClerk();
        run(QString("DELETE FROM mm_user WHERE id_mark_mag = %1").arg(mine_));
        QVERIFY(refused(shownBy([&] { insertAsClerk(*con, mine_); })));
        QCOMPARE(returns(), 0);
    }

    // Each clerk by their own database login.
    void eachClerkRegistersTheirOwnSheets()
    {
        auto other = asClerk("zem_u2");
        insertAsClerk(*other, theirs_);
        QVERIFY(refused(shownBy([&] { insertAsClerk(*other, mine_); })));
        insertAsClerk(*asClerk(), mine_);
        QCOMPARE(returns(), 2);
    }

    // A sheet registered already is refused by the register's key first, which the desk tells
    // apart as another workstation's registration.
    void aSecondReturnIsRefusedByTheKey()
    {
        auto con = asClerk();
        insertAsClerk(*con, mine_);
        try {
            insertAsClerk(*con, mine_);
            QFAIL("a second return was taken");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), DatabaseError::Cause::DuplicateKey);
        }
    }

    // The owner registers any sheet, as zem-admin and a DBA's load do.
    void theOwnerIsNotLimited()
    {
        run(QString("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (%1, '2026-12-21')")
                .arg(nobodys_));
        QCOMPARE(returns(), 1);
    }

    // A clerk's login cannot take the check away (SQL Server: no ALTER permission on it).
    void theCheckCannotBeDropped()
    {
        auto con = asClerk();
        const QString drop = engine_.kind() == TestEngine::Kind::PostgreSql
                                 ? "DROP TRIGGER zem_return_right ON pas_rot_ret"
                             : engine_.kind() == TestEngine::Kind::SqlServer
                                 ? "DROP TRIGGER zem_return_right"
                                 : "DROP TRIGGER temp.zem_return_right";
        QVERIFY(!shownBy([&] { con->execute(drop); }).isEmpty());
        QVERIFY(refused(shownBy([&] { insertAsClerk(*con, nobodys_); })));
        QCOMPARE(returns(), 0);
    }

    // Logins are matched regardless of letter case, as at sign-in.
    void aLoginInOtherLetterCaseIsTheSameClerk()
    {
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            QSKIP("PostgreSQL's roles are told apart by letter case");
        insertAsClerk(*asClerk("ZEM_U2"), theirs_);
        QCOMPARE(returns(), 1);
    }
};

ZEM_TEST_OVER_ENGINES_MAIN(TestReturnRight)
#include "tst_returnright.moc"
