// The embedded engine's logins and rights: who may open the database, and what each login's
// statements may read and change.
#include "DeskDatabase.h"
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/sqlite/SqliteReturnRights.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QtTest>
#include <memory>

namespace {

// Signs in to a database file under different logins, runs statements, and compares the error
// text, empty for success, with the expected one. The logins stand in zem_login with a password
// hash and a role, and the role decides what a statement may do. One file serves the whole class,
// so what a test writes stays for the next, and a test that blocks the clerk must lift that again.
// db_ sets up and inspects the file, while signIn() opens a separate connection for the login
// under test. Tests that need sheets paired with a clerk build a DeskDatabase of their own.
const QStringList kTables = {
    "CREATE TABLE mark_mag (id_mark_mag INTEGER PRIMARY KEY, id_student INTEGER, "
    "p35 VARCHAR(50))",
    "INSERT INTO mark_mag VALUES (1, 1, NULL)",
    "CREATE TABLE pas_rot_giv (giv INTEGER)",
    "INSERT INTO pas_rot_giv VALUES (1)",
    "CREATE TABLE pas_rot_ret (ret INTEGER UNIQUE, ret_date DATE)",
    "CREATE TABLE ZEM_LOG ([table] VARCHAR(50), [row_id] INTEGER, [descr] VARCHAR(500), "
    "[ZEM_User] VARCHAR(50), [comp] VARCHAR(150))",
    "CREATE TABLE ZEM_USERS (id_login INTEGER PRIMARY KEY, login VARCHAR(50), refusal "
    "VARCHAR(200), db_login VARCHAR(128))",
    "INSERT INTO ZEM_USERS VALUES (1, 'clerk', NULL, 'clerk_1')",
};

} // namespace

class TestSqliteSecurity : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SqliteFile> db_;

    // Gives the caller a connection of its own for this login. When open() throws, the half-made
    // connection is destroyed here and the caller's pointer keeps its old value.
    std::unique_ptr<Connection> signIn(const QString& login, const QString& password)
    {
        auto con = std::make_unique<Connection>();
        con->setFileFolder(db_->folder());
        con->setConnectionString(db_->connectionString() + ";User ID=" + login +
                                 ";Password=" + password);
        con->open();
        return con;
    }

    // Turns a failure into its message, so that a data row can hold success and refusal in one
    // column. Success gives a null QString, which compares equal to "". Exceptions other than
    // DatabaseError pass through and fail the test.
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
    // Runs once, before the first test. The script has to come before the inserts, since kTables
    // has no zem_login. Both logins start with a slow hash, as an earlier release would have left
    // them.
    void initTestCase()
    {
        db_ = std::make_unique<SqliteFile>(kTables);
        db_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        db_->run({QString("INSERT INTO zem_login VALUES ('zem_boot', '%1', 'zem_bootstrap')")
                      .arg(slowHash("boot-secret")),
                  QString("INSERT INTO zem_login VALUES ('clerk_1', '%1', 'zem_clerk')")
                      .arg(slowHash("пароль"))});
    }

    // Has to stay ahead of the tests that sign in: Qt Test runs the slots in the order of their
    // declaration, and the first right sign-in of zem_boot replaces its slow hash, so the prefix
    // looked for here would be gone.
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
        // The login is found whatever its case, while the password row below fails on a single
        // capital letter.
        QTest::newRow("login in other case") << "ZEM_BOOT"
                                             << "boot-secret"
                                             << "";
        QTest::newRow("Cyrillic password") << "clerk_1"
                                           << "пароль"
                                           << "";
        QTest::newRow("wrong password") << "zem_boot"
                                        << "boot-secreT"
                                        << "Login failed for user 'zem_boot'.";
        // Worded just like a wrong password, so the answer does not tell whether the login exists.
        QTest::newRow("unknown login") << "nobody"
                                       << "x"
                                       << "Login failed for user 'nobody'.";
        // An empty login is a failed login, not a way to open the file without one.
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
        // con is assigned inside the lambda, so it is still null when signIn() threw.
        QCOMPARE(con != nullptr, failure.isEmpty());
    }

    // Machine-made passwords (the bootstrap login's, a clerk's database login's) are checked
    // by the fast keyed hash; one stored slowly by an earlier release still opens, and its
    // first right sign-in stores it fast. A person's password (a reporting login's) stays slow.
    void loginHashes_data()
    {
        // Each row stores one hash under the login 'hashed', tries one password, and says whether
        // it opens and what is stored afterwards.
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("storedAfter"); // the method's prefix; "same": unchanged
        // Letters of both cases, so that toLower() below makes a wrong password of it.
        const QString secret = "Ab3dEf6hIj9kLm2oPq5sTu8w";
        QTest::newRow("fast") << "zem_clerk" << fastHash(secret) << secret << true << "same";
        QTest::newRow("fast, wrong password")
            << "zem_clerk" << fastHash(secret) << secret.toLower() << false << "same";
        // A well-formed fast hash, but of a longer secret: having the right form is not enough.
        QTest::newRow("fast, another secret's")
            << "zem_bootstrap" << fastHash(secret + "x") << secret << false << "same";
        // The hash lacks its last two characters. It must be refused, not matched on the part that
        // is left.
        QTest::newRow("fast, cut short")
            << "zem_clerk" << fastHash(secret).chopped(2) << secret << false << "same";
        QTest::newRow("slow bootstrap of an earlier release")
            << "zem_bootstrap" << slowHash(secret) << secret << true << "$zemkey$";
        QTest::newRow("slow clerk's login of an earlier release")
            << "zem_clerk" << slowHash(secret) << secret << true << "$zemkey$";
        // Only a right password may lead to a new hash; a failed attempt must not write to the
        // login's row.
        QTest::newRow("slow, wrong password: left as it is")
            << "zem_clerk" << slowHash(secret) << secret + "x" << false << "same";
        // The same secret and hash method as in the clerk's row above, so it is the role alone
        // that keeps this one slow.
        QTest::newRow("a reporting login stays slow")
            << "zem_reporting" << slowHash(secret) << secret << true << "same";
    }
    void loginHashes()
    {
        QFETCH(QString, role);
        QFETCH(QString, stored);
        QFETCH(QString, password);
        QFETCH(bool, opens);
        QFETCH(QString, storedAfter);
        // The row before left its login behind, perhaps with a rewritten hash, so it is deleted
        // and each case starts from its own stored text.
        db_->run(
            {"DELETE FROM zem_login WHERE login = 'hashed'",
             QString("INSERT INTO zem_login VALUES ('hashed', '%1', '%2')").arg(stored, role)});
        std::unique_ptr<Connection> con;
        const QString failure = failureOf([&] { con = signIn("hashed", password); });
        QCOMPARE(failure, opens ? QString() : QString("Login failed for user 'hashed'."));
        const QString after =
            db_->scalar("SELECT password_hash FROM zem_login WHERE login = 'hashed'").toString();
        // Covers the failed sign-ins as well as the right ones that need no new hash: the stored
        // text must be the same to the letter.
        if (storedAfter == "same") {
            QCOMPARE(after, stored);
            return;
        }
        QVERIFY2(after.startsWith(storedAfter), qPrintable(after));
        QVERIFY(!after.contains(password));
        // The hash written opens the login again, and only with its password.
        con.reset();
        // This sign-in goes by the new hash, and the next line checks that it is not written a
        // second time.
        QCOMPARE(failureOf([&] { con = signIn("hashed", password); }), QString());
        QCOMPARE(db_->scalar("SELECT password_hash FROM zem_login WHERE login = 'hashed'"), after);
        QVERIFY(!matchesLoginHash(after, password + "x"));
    }

    // A clerk whose refusal is set cannot open the database with their own login either, as
    // SQL Server disables it; clearing the refusal opens it again.
    void aBlockedClerksLoginIsDisabled_data()
    {
        // A QVariant, because NULL and an empty text are separate cases here; both leave the login
        // open.
        QTest::addColumn<QVariant>("refusal");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("failure");
        const QString disabled = "Login failed for user '%1'. Reason: The account is disabled.";
        QTest::newRow("no refusal") << QVariant() << "clerk_1"
                                    << "";
        QTest::newRow("an empty refusal") << QVariant("") << "clerk_1"
                                          << "";
        QTest::newRow("refused") << QVariant("Учётная запись заблокирована.") << "clerk_1"
                                 << disabled.arg("clerk_1");
        // A single blank already blocks: the refusal is not trimmed before it is tested for being
        // empty.
        QTest::newRow("a refusal of blanks")
            << QVariant(" ") << "clerk_1" << disabled.arg("clerk_1");
        // The clerk is found in any case, but the message repeats the login as it was typed.
        QTest::newRow("the login in other case")
            << QVariant("Учётная запись заблокирована.") << "CLERK_1" << disabled.arg("CLERK_1");
    }
    void aBlockedClerksLoginIsDisabled()
    {
        QFETCH(QVariant, refusal);
        QFETCH(QString, login);
        QFETCH(QString, failure);
        // Builds the SQL literal: a null variant becomes NULL, and an empty text becomes ''
        // because QVariant("") is not null.
        const QString set = refusal.isNull() ? QString("NULL") : "'" + refusal.toString() + "'";
        // Needs no WHERE, as the table has a single row. Its login is 'clerk' and its db_login
        // 'clerk_1', and it is the latter that signs in here, so the refusal has to be looked up
        // by db_login.
        db_->run({"UPDATE ZEM_USERS SET refusal = " + set});
        QCOMPARE(failureOf([&] { signIn(login, "пароль"); }), failure);
        // A wrong password is told no more than that.
        QCOMPARE(failureOf([&] { signIn(login, "wrong"); }),
                 QString("Login failed for user '%1'.").arg(login));
        // Also puts the shared file back in order: later tests sign in as clerk_1.
        db_->run({"UPDATE ZEM_USERS SET refusal = NULL"});
        QCOMPARE(failureOf([&] { signIn(login, "пароль"); }), QString());
    }

    // Each row is one statement under one login. An empty failure means that it must run;
    // otherwise the message must match in full, with the permission and the object it names.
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
        // This return stays in the file, so the REPLACE and upsert rows below, which also use ret
        // 1, would meet an existing row if they were let through.
        QTest::newRow("clerk records a return")
            << clerk << clerkPassword << "INSERT INTO pas_rot_ret VALUES (1, '2026-03-02')"
            << "";
        QTest::newRow("clerk writes an audit row")
            << clerk << clerkPassword << "INSERT INTO ZEM_LOG ([table]) VALUES ('x')"
            << "";
        // The WHERE reads the key column, and that is allowed within the update, while the next
        // row shows that selecting p35 is not.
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
        // Dropping a table is refused under the name of the ALTER permission.
        QTest::newRow("clerk changes no schema")
            << clerk << clerkPassword << "DROP TABLE pas_rot_giv" << denied("ALTER", "pas_rot_giv");
        // The right to update goes by column: p35 may be changed in this same row of mark_mag,
        // id_student may not.
        QTest::newRow("clerk moves no grade to another student")
            << clerk << clerkPassword << "UPDATE mark_mag SET id_student = 2 WHERE id_mark_mag = 1"
            << denied("UPDATE", "mark_mag");
        QTest::newRow("clerk renumbers no grade")
            << clerk << clerkPassword << "UPDATE mark_mag SET id_mark_mag = 99999"
            << "Cannot update identity column 'id_mark_mag'.";
        // In SQLite an INTEGER PRIMARY KEY column is another name for the row number, so setting
        // _rowid_ would renumber id_mark_mag under a different name. The message therefore names
        // ROWID.
        QTest::newRow("clerk renumbers no grade by its row number")
            << clerk << clerkPassword << "UPDATE mark_mag SET _rowid_ = 5 WHERE id_mark_mag = 1"
            << "Cannot update identity column 'ROWID'.";
        // REPLACE deletes the row in its way, which the DELETE right alone allows.
        QTest::newRow("clerk rewrites no audit row by INSERT OR REPLACE")
            << clerk << clerkPassword
            << "INSERT OR REPLACE INTO ZEM_LOG ([table], [descr]) VALUES ('x', 'y')"
            << denied("DELETE", "ZEM_LOG");
        // REPLACE alone is SQLite's short form of INSERT OR REPLACE. The leading comment, the
        // small letters and the line break make sure that the word is found as SQL reads it, not
        // by comparing the start of the text.
        QTest::newRow("clerk changes no return by REPLACE")
            << clerk << clerkPassword
            << "/* a return */ replace\nINTO pas_rot_ret VALUES (1, '2026-03-02')"
            << denied("DELETE", "pas_rot_ret");
        // The statement begins as a permitted INSERT, but its DO UPDATE part needs the UPDATE
        // right. ON CONFLICT (ret) compiles only because ret is UNIQUE in kTables.
        QTest::newRow("clerk changes no return by an upsert")
            << clerk << clerkPassword
            << "INSERT INTO pas_rot_ret VALUES (1, '2026-03-02') ON CONFLICT (ret) DO UPDATE "
               "SET ret_date = NULL"
            << denied("UPDATE", "pas_rot_ret");
        // Setting p35 is within the clerk's rights; it is OR REPLACE, which may delete rows in the
        // way, that asks for DELETE. It is refused although this update would meet no conflict.
        QTest::newRow("clerk replaces no grade by UPDATE OR REPLACE")
            << clerk << clerkPassword << "UPDATE OR REPLACE mark_mag SET p35 = '1'"
            << denied("DELETE", "mark_mag");
        // The blank before the bracket matters: the word has to be known as a function call even
        // when the bracket does not follow at once.
        QTest::newRow("the function replace() is no REPLACE")
            << clerk << clerkPassword
            << "UPDATE mark_mag SET p35 = replace ('a', 'a', 'b') WHERE id_mark_mag = 1"
            << "";
        // The same words as in the refused statements, here inside quotes: a plain search of the
        // text would wrongly refuse this audit row.
        QTest::newRow("REPLACE inside a text or a quoted name is no REPLACE")
            << clerk << clerkPassword
            << "INSERT INTO ZEM_LOG ([descr], \"comp\") VALUES ('insert or replace into', "
               "'REPLACE')"
            << "";
        // A plain BEGIN is deferred in SQLite: it takes no lock until the first read or write.
        QTest::newRow("clerk may begin a transaction") << clerk << clerkPassword << "BEGIN"
                                                       << "";
        // As on SQL Server, whose BEGIN TRAN takes no lock: GET_USER inside it answers with a
        // refusal of its own (tst_getuser).
        QTest::newRow("bootstrap may begin a transaction") << boot << bootPassword << "BEGIN"
                                                           << "";
        QTest::newRow("bootstrap may take a savepoint") << boot << bootPassword << "SAVEPOINT a"
                                                        << "";
        // The write lock, or a read lock held by its transaction, would keep every workstation
        // from recording its sign-in.
        QTest::newRow("bootstrap takes no write lock")
            << boot << bootPassword << "BEGIN IMMEDIATE"
            << "A login that may change no table may not lock database 'test.db' for writing.";
        QTest::newRow("bootstrap locks no workstation out")
            << boot << bootPassword << "BEGIN EXCLUSIVE"
            << "A login that may change no table may not lock database 'test.db' for writing.";
        QTest::newRow("bootstrap reads no schema")
            << boot << bootPassword << "SELECT count(*) FROM sqlite_schema"
            << denied("SELECT", "sqlite_schema");
        QTest::newRow("bootstrap reads no table's columns")
            << boot << bootPassword << "PRAGMA table_info(mark_mag)"
            << denied("ALTER", "table_info");
        // The row would give the clerk's own role a further right, so a clerk who could write here
        // could go past the other refusals.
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
        // Signing in stands outside failureOf(), so a failed sign-in ends the test with its
        // exception and cannot pass for a refusal of the statement.
        auto con = signIn(login, password);
        QCOMPARE(failureOf([&] { con->execute(sql); }), failure);
    }

    // The clerk may not select from mark_mag, yet the procedure returns the record for the same
    // login: within it the procedure's rights count, and the caller needs only the right to
    // execute it.
    void proceduresRunWithTheirOwnRights()
    {
        auto clerk = signIn("clerk_1", "пароль");
        StoredProcedure grade(*clerk, "grade");
        grade.setProcedureName("GET_MARK_MAG;1");
        grade.addParameter({"@id_mark_mag", FieldType::Integer, ParameterDirection::Input, 10, 1});
        grade.open();
        QCOMPARE(grade.recordCount(), 1);

        auto boot = signIn("zem_boot", "boot-secret");
        // Gets no parameter on purpose or need: the message expected is about EXECUTE, so that
        // right is checked before a missing argument could be reported.
        StoredProcedure refused(*boot, "grade");
        refused.setProcedureName("GET_MARK_MAG;1");
        QCOMPARE(failureOf([&] { refused.open(); }),
                 QString("The EXECUTE permission was denied on the object 'GET_MARK_MAG', "
                         "database 'test.db', schema 'dbo'."));
    }

    // A clerk's own login reads and changes the grade records of the sheets mm_user pairs with
    // the clerk, and no other, whatever the statement. %1: the clerk's sheet, %2: another.
    void aClerkReachesOnlyTheRecordsOfItsSheets_data()
    {
        // A row fills either read, with the id to ask for, or update, with a whole statement; the
        // empty one tells the test which way to go. rows is the number of records read or changed.
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("rows");
        const QString noRead = QString::fromUtf8(kReadWithoutRight);
        const QString noUpdate = QString::fromUtf8(kUpdateWithoutRight);
        QTest::newRow("reads its own record") << "%1"
                                              << ""
                                              << "" << 1;
        QTest::newRow("reads another sheet's record") << "%2"
                                                      << "" << noRead << 0;
        // Answered like another sheet's record, so a clerk cannot learn from the message which ids
        // exist.
        QTest::newRow("reads a record that does not exist") << "99999"
                                                            << "" << noRead << 0;
        // NULL names no record, so nothing is refused: the procedure ends normally with no rows.
        QTest::newRow("reads nothing by a NULL id") << "NULL"
                                                    << ""
                                                    << "" << 0;
        QTest::newRow("changes its own mark")
            << ""
            << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = %1"
            << "" << 1;
        QTest::newRow("changes another sheet's mark")
            << ""
            << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = %2" << noUpdate << 0;
        // The condition takes in both sheets. The foreign one makes the whole statement fail, so
        // the clerk's own mark must stay unchanged too, hence 0 rows.
        QTest::newRow("changes every mark at once")
            << ""
            << "UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag > 0" << noUpdate << 0;
    }
    void aClerkReachesOnlyTheRecordsOfItsSheets()
    {
        QFETCH(QString, read);
        QFETCH(QString, update);
        QFETCH(QString, failure);
        QFETCH(int, rows);
        DeskDatabase desk(QDate(2026, 12, 21));
        const int own = desk.addSheet(1);
        const int other = desk.addSheet(DeskDatabase::Sheet{1, false});
        // Takes the text by value, since replace() changes it in place. QString::arg() would not
        // do: it fills the lowest marker present, so a text holding only %2 would get the clerk's
        // own id.
        const auto sheets = [&](QString text) {
            return text.replace("%1", QString::number(own)).replace("%2", QString::number(other));
        };
        auto clerk = desk.openAsClerk();
        // Stays 0 when the call throws, which is the count the refused rows expect.
        int found = 0;
        const QString shown = failureOf([&] {
            if (!read.isEmpty()) {
                // The word NULL in the data becomes a typed null parameter; other texts become the
                // id of one of the two sheets.
                Result record = clerk->callProcedure(
                    "GET_MARK_MAG;1", {read == "NULL" ? Parameter::null(FieldType::Integer)
                                                      : Parameter::integer(sheets(read).toInt())});
                while (record.next())
                    ++found;
            } else {
                found = int(clerk->execute(sheets(update)));
            }
        });
        // Compared before the counts, so a wrong or missing refusal is reported by its message
        // first.
        QCOMPARE(shown, failure);
        QCOMPARE(found, rows);
        // A refused change leaves every record, and the history, as they were.
        QCOMPARE(
            desk.file().scalar("SELECT count(*) FROM mark_mag WHERE id_estimation = 1").toInt(),
            update.isEmpty() ? 0 : rows);
        // One history row for each record changed: 1 after the clerk's own mark, 0 after a refused
        // update or a read.
        QCOMPARE(desk.file().scalar("SELECT count(*) FROM mark_mag_history").toInt(),
                 update.isEmpty() ? 0 : rows);
    }

    // An audit row gets the engine's login, transaction and time, whatever the clerk sent.
    void anAuditRowIsDatedByTheEngine()
    {
        DeskDatabase desk(QDate(2026, 12, 21));
        auto clerk = desk.openAsClerk();
        // The clerk sends a time of 2001 and the login 'someone'. Both differ plainly from what is
        // expected below, so a value kept from the statement would show.
        clerk->execute("INSERT INTO ZEM_LOG ([table], [row_id], [descr], [ZEM_User], [comp], "
                       "log_time, db_login) VALUES ('mark_mag', 1, 'Исправлена опечатка', "
                       "'other', 'PC', '2001-01-01 00:00:00', 'someone')");
        const QList<QVariantList> rows = desk.file().rows("SELECT log_time, db_login FROM ZEM_LOG");
        QCOMPARE(rows.size(), 1);
        const QDateTime stored =
            QDateTime::fromString(rows[0][0].toString(), "yyyy-MM-dd HH:mm:ss");
        QVERIFY2(qAbs(stored.secsTo(QDateTime::currentDateTime())) < 120,
                 qPrintable(rows[0][0].toString()));
        QCOMPARE(rows[0][1].toString(), DeskDatabase::clerkDatabaseLogin());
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
        // Closing ends the reading, so the procedure's statement is kept and idle, which is when a
        // later run of the same text could pick it up.
        grade.close();
        // Kept statements are found again by their text, so this has to match the procedure's own
        // statement to the letter. If that one is reworded, change this too, or the test no longer
        // tries what it is for.
        const QString sameText = "SELECT * FROM mark_mag WHERE id_mark_mag = ?";
        // Tried twice, so that a refused first run may not leave behind a statement that serves
        // the second.
        for (int run = 0; run < 2; ++run)
            QCOMPARE(failureOf([&] { clerk->run(sameText, {Parameter::integer(1)}); }),
                     QString("The SELECT permission was denied on the object 'mark_mag', "
                             "database 'test.db', schema 'dbo'."));
        // The refusals must not spoil the procedure either: it still reads the record afterwards
        // on the same connection.
        grade.open();
        QCOMPARE(grade.recordCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSqliteSecurity)
#include "tst_sqlitesecurity.moc"
