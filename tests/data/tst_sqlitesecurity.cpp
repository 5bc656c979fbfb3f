// The embedded engine's logins and rights: who may open the database, and what each login's
// statements may read and change.
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/SqliteSecurity.h"

#include <QtTest>
#include <memory>

namespace {

const QStringList kTables = {
    "CREATE TABLE mark_mag (id_mark_mag INTEGER PRIMARY KEY, id_student INTEGER, "
    "p35 VARCHAR(50))",
    "INSERT INTO mark_mag VALUES (1, 1, NULL)",
    "CREATE TABLE pas_rot_giv (giv INTEGER)",
    "INSERT INTO pas_rot_giv VALUES (1)",
    "CREATE TABLE pas_rot_ret (ret INTEGER UNIQUE, ret_date DATE)",
    "CREATE TABLE ZEM_LOG ([table] VARCHAR(50), [row_id] INTEGER, [descr] VARCHAR(500), "
    "[ZEM_User] VARCHAR(50), [comp] VARCHAR(150))",
};

} // namespace

class TestSqliteSecurity : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SqliteFile> db_;

    std::unique_ptr<Connection> signIn(const QString& login, const QString& password)
    {
        auto con = std::make_unique<Connection>();
        con->setFileFolder(db_->folder());
        con->setConnectionString(db_->connectionString() + ";User ID=" + login +
                                 ";Password=" + password);
        con->open();
        return con;
    }

    static QString failureOf(const std::function<void()>& statement)
    {
        try {
            statement();
        } catch (const DatabaseError& e) {
            return e.message();
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        db_ = std::make_unique<SqliteFile>(kTables);
        db_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        db_->run({QString("INSERT INTO zem_login VALUES ('zem_boot', '%1', 'zem_bootstrap')")
                      .arg(slowHash("boot-secret")),
                  QString("INSERT INTO zem_login VALUES ('clerk_1', '%1', 'zem_clerk')")
                      .arg(slowHash("пароль"))});
    }

    void passwordsAreStoredHashed()
    {
        const QString stored = db_->scalar("SELECT password_hash FROM zem_login WHERE login = "
                                           "'zem_boot'")
                                   .toString();
        QVERIFY(stored.startsWith("$argon2"));
        QVERIFY(!stored.contains("boot-secret"));
    }

    void openingChecksTheLogin_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("failure");
        QTest::newRow("right") << "zem_boot"
                               << "boot-secret"
                               << "";
        QTest::newRow("login in other case") << "ZEM_BOOT"
                                             << "boot-secret"
                                             << "";
        QTest::newRow("Cyrillic password") << "clerk_1"
                                           << "пароль"
                                           << "";
        QTest::newRow("wrong password") << "zem_boot"
                                        << "boot-secreT"
                                        << "Login failed for user 'zem_boot'.";
        QTest::newRow("unknown login") << "nobody"
                                       << "x"
                                       << "Login failed for user 'nobody'.";
        QTest::newRow("empty login") << ""
                                     << ""
                                     << "Login failed for user ''.";
    }
    void openingChecksTheLogin()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, failure);
        std::unique_ptr<Connection> con;
        QCOMPARE(failureOf([&] { con = signIn(login, password); }), failure);
        QCOMPARE(con != nullptr, failure.isEmpty());
    }

    void rightsOfEachLogin_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("failure");
        const QString boot = "zem_boot", bootPassword = "boot-secret";
        const QString clerk = "clerk_1", clerkPassword = "пароль";
        const auto denied = [](const char* permission, const char* object) {
            return QString("The %1 permission was denied on the object '%2', database "
                           "'test.db', schema 'dbo'.")
                .arg(permission, object);
        };
        QTest::newRow("bootstrap reads no grade")
            << boot << bootPassword << "SELECT * FROM mark_mag" << denied("SELECT", "mark_mag");
        QTest::newRow("bootstrap writes no audit row")
            << boot << bootPassword << "INSERT INTO ZEM_LOG ([table]) VALUES ('x')"
            << denied("INSERT", "ZEM_LOG");
        QTest::newRow("bootstrap reads no login")
            << boot << bootPassword << "SELECT * FROM zem_login" << denied("SELECT", "zem_login");
        QTest::newRow("clerk reads the register")
            << clerk << clerkPassword << "SELECT * FROM pas_rot_giv"
            << "";
        QTest::newRow("clerk records a return")
            << clerk << clerkPassword << "INSERT INTO pas_rot_ret VALUES (1, '2026-03-02')"
            << "";
        QTest::newRow("clerk writes an audit row")
            << clerk << clerkPassword << "INSERT INTO ZEM_LOG ([table]) VALUES ('x')"
            << "";
        QTest::newRow("clerk updates a grade by its key")
            << clerk << clerkPassword << "UPDATE mark_mag SET p35 = '1' WHERE id_mark_mag = 1"
            << "";
        QTest::newRow("clerk reads no grade directly")
            << clerk << clerkPassword << "SELECT p35 FROM mark_mag" << denied("SELECT", "mark_mag");
        QTest::newRow("clerk deletes nothing")
            << clerk << clerkPassword << "DELETE FROM pas_rot_ret"
            << denied("DELETE", "pas_rot_ret");
        QTest::newRow("clerk changes no return")
            << clerk << clerkPassword << "UPDATE pas_rot_ret SET ret_date = NULL"
            << denied("UPDATE", "pas_rot_ret");
        QTest::newRow("clerk changes no schema")
            << clerk << clerkPassword << "DROP TABLE pas_rot_giv" << denied("ALTER", "pas_rot_giv");
        QTest::newRow("clerk moves no grade to another student")
            << clerk << clerkPassword << "UPDATE mark_mag SET id_student = 2 WHERE id_mark_mag = 1"
            << denied("UPDATE", "mark_mag");
        QTest::newRow("clerk renumbers no grade")
            << clerk << clerkPassword << "UPDATE mark_mag SET id_mark_mag = 99999"
            << "Cannot update identity column 'id_mark_mag'.";
        QTest::newRow("clerk renumbers no grade by its row number")
            << clerk << clerkPassword << "UPDATE mark_mag SET _rowid_ = 5 WHERE id_mark_mag = 1"
            << "Cannot update identity column 'ROWID'.";
        // REPLACE deletes the row in its way, which the DELETE right alone allows.
        QTest::newRow("clerk rewrites no audit row by INSERT OR REPLACE")
            << clerk << clerkPassword
            << "INSERT OR REPLACE INTO ZEM_LOG ([table], [descr]) VALUES ('x', 'y')"
            << denied("DELETE", "ZEM_LOG");
        QTest::newRow("clerk changes no return by REPLACE")
            << clerk << clerkPassword
            << "/* a return */ replace\nINTO pas_rot_ret VALUES (1, '2026-03-02')"
            << denied("DELETE", "pas_rot_ret");
        QTest::newRow("clerk changes no return by an upsert")
            << clerk << clerkPassword
            << "INSERT INTO pas_rot_ret VALUES (1, '2026-03-02') ON CONFLICT (ret) DO UPDATE "
               "SET ret_date = NULL"
            << denied("UPDATE", "pas_rot_ret");
        QTest::newRow("clerk replaces no grade by UPDATE OR REPLACE")
            << clerk << clerkPassword << "UPDATE OR REPLACE mark_mag SET p35 = '1'"
            << denied("DELETE", "mark_mag");
        QTest::newRow("the function replace() is no REPLACE")
            << clerk << clerkPassword
            << "UPDATE mark_mag SET p35 = replace ('a', 'a', 'b') WHERE id_mark_mag = 1"
            << "";
        QTest::newRow("REPLACE inside a text or a quoted name is no REPLACE")
            << clerk << clerkPassword
            << "INSERT INTO ZEM_LOG ([descr], \"comp\") VALUES ('insert or replace into', "
               "'REPLACE')"
            << "";
        QTest::newRow("clerk may begin a transaction") << clerk << clerkPassword << "BEGIN"
                                                       << "";
        QTest::newRow("bootstrap locks no workstation out")
            << boot << bootPassword << "BEGIN EXCLUSIVE"
            << "A login that may change no table may not begin a transaction in database "
               "'test.db'.";
        QTest::newRow("bootstrap takes no savepoint")
            << boot << bootPassword << "SAVEPOINT a"
            << "A login that may change no table may not begin a transaction in database "
               "'test.db'.";
        QTest::newRow("clerk grants nothing")
            << clerk << clerkPassword << "INSERT INTO zem_grant VALUES ('zem_clerk', 'delete', 'x')"
            << denied("INSERT", "zem_grant");
    }
    void rightsOfEachLogin()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, sql);
        QFETCH(QString, failure);
        auto con = signIn(login, password);
        QCOMPARE(failureOf([&] { con->execute(sql); }), failure);
    }

    void proceduresRunWithTheirOwnRights()
    {
        auto clerk = signIn("clerk_1", "пароль");
        StoredProcedure grade(*clerk, "grade");
        grade.setProcedureName("GET_MARK_MAG;1");
        grade.addParameter({"@id_mark_mag", FieldType::Integer, ParameterDirection::Input, 10, 1});
        grade.open();
        QCOMPARE(grade.recordCount(), 1);

        auto boot = signIn("zem_boot", "boot-secret");
        StoredProcedure refused(*boot, "grade");
        refused.setProcedureName("GET_MARK_MAG;1");
        QCOMPARE(failureOf([&] { refused.open(); }),
                 QString("The EXECUTE permission was denied on the object 'GET_MARK_MAG', "
                         "database 'test.db', schema 'dbo'."));
    }

    // The rights are checked when a statement is prepared, and the engine keeps prepared
    // statements: the one a procedure ran must not serve its caller.
    void aStatementAProcedureRanIsStillRefusedToItsCaller()
    {
        auto clerk = signIn("clerk_1", "пароль");
        StoredProcedure grade(*clerk, "grade");
        grade.setProcedureName("GET_MARK_MAG;1");
        grade.addParameter({"@id_mark_mag", FieldType::Integer, ParameterDirection::Input, 10, 1});
        grade.open();
        grade.close();
        const QString sameText = "SELECT * FROM mark_mag WHERE id_mark_mag = ?";
        for (int run = 0; run < 2; ++run)
            QCOMPARE(failureOf([&] { clerk->run(sameText, {Parameter::integer(1)}); }),
                     QString("The SELECT permission was denied on the object 'mark_mag', "
                             "database 'test.db', schema 'dbo'."));
        grade.open();
        QCOMPARE(grade.recordCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSqliteSecurity)
#include "tst_sqlitesecurity.moc"
