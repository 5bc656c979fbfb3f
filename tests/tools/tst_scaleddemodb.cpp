// The demo database at a university's scale (demo-db --scale): the demo's own rows and
// clerks as they are without it, and beside them a university's rows in proportion to the
// scale, consistent with each other.
#include "ClientSignIn.h"
#include "ColumnLengths.h"
#include "SqliteFile.h"
#include "TestFolder.h"
#include "ZemAdminProcess.h"

#include <QDate>
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <optional>

namespace {

// Every database the tests make gets this login at creation, and clerksSignIn() presents the same
// one to askGetUser(), so both uses must stay the same value.
const DatabaseLogin kBootstrap{"zem_boot", "demo-boot"};

// Common to the runs with and without --scale. scaledArguments() only appends to this list, so the
// databases differ by the scale alone and rowsBeyond() may subtract one from the other.
QStringList demoArguments(const QString& file)
{
    return {"demo-db",          file, "--bootstrap-login", kBootstrap.login, "--bootstrap-password",
            kBootstrap.password};
}

QStringList scaledArguments(const QString& file, const QString& scale)
{
    return demoArguments(file) + QStringList{"--scale", scale};
}

// Every row of a query, its columns joined by "|", on a connection of the test's own.
QStringList rowsOf(const QString& path, const QString& sql)
{
    QStringList rows;
    for (const QVariantList& row : SqliteFile::at(path).rows(sql)) {
        QStringList columns;
        // A null is spelled out because toString() would turn it into an empty string, and a null
        // in one database would then equal an empty text in the other.
        for (const QVariant& value : row)
            columns << (value.isNull() ? QString("NULL") : value.toString());
        rows << columns.join('|');
    }
    return rows;
}

// The query must yield a single number, as the count(*) queries here do.
qint64 count(const QString& path, const QString& sql)
{
    return SqliteFile::at(path).scalar(sql).toLongLong();
}

// The university's rows in a table: those beyond the demo's.
qint64 rowsBeyond(const QString& scaled, const QString& demo, const QString& table)
{
    // A table name can't be bound as a parameter, so it is pasted in as text. The caller brackets
    // a name that is an SQL keyword, as in [group].
    const QString sql = QString("SELECT count(*) FROM %1").arg(table);
    // Were there 9 rows in the demo and 1009 in the scaled database, this gives 1000. Lost demo
    // rows lower the result, so they fail the comparison too.
    return count(scaled, sql) - count(demo, sql);
}

} // namespace

// initTestCase() makes three databases once and the tests then only query them, except
// wrongScales(), which runs the tool in a folder of its own. Qt Test runs each _data() function
// before the test of the same name and calls that test once per row.
class TestScaledDemoDb : public QObject {
    Q_OBJECT

private:
    // Optional, so that the folder is made in initTestCase() and not with the test object. It has
    // to live as long as the tests, since the three paths below lie in it.
    std::optional<TestFolder> folder_;
    // Made without --scale: the baseline for row counts and for the demo's own rows.
    QString demo_;
    QString scaled_; // at 0.001
    // The consistency checks use this one, as it has four times the added rows of scaled_.
    QString larger_; // at 0.004

private slots:
    // A failure or a skip here keeps the test functions from running, so none of them meets a
    // database that was not made.
    void initTestCase()
    {
        folder_.emplace();
        demo_ = folder_->file("demo.db");
        scaled_ = folder_->file("scaled.db");
        larger_ = folder_->file("larger.db");
        // Taken before the first run and compared after the last, so that all three databases
        // belong to one day. A run that passes midnight is skipped rather than left to compare
        // databases of different days.
        const QDate today = QDate::currentDate();
        for (const QStringList& arguments :
             {demoArguments(demo_), scaledArguments(scaled_, "0.001"),
              scaledArguments(larger_, "0.004")}) {
            const ZemAdminRun run = zemAdmin(arguments);
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        }
        if (QDate::currentDate() != today)
            QSKIP("The date changed while the databases were made.");
    }

    void rowsGrowWithTheScale_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("larger");
        // The column is qint64, and Qt Test insists on the exact type, hence the LL on each
        // expected number.
        QTest::addColumn<qint64>("rows");

        // At scale 1: 1 500 groups, 30 000 students, 2 000 teachers, 50 000 planned exams,
        // 1 000 000 grade records and issued sheets, 800 000 returned.
        QTest::newRow("groups at 0.001, 1.5 rounded") << "[group]" << false << 2LL;
        // 1 500 × 0.004 is exactly 6, so this row needs no rounding, unlike the one above.
        QTest::newRow("groups at 0.004") << "[group]" << true << 6LL;
        QTest::newRow("students at 0.001") << "s_fio" << false << 30LL;
        QTest::newRow("students at 0.004") << "s_fio" << true << 120LL;
        QTest::newRow("teachers at 0.001") << "t_fio" << false << 2LL;
        QTest::newRow("teachers at 0.004") << "t_fio" << true << 8LL;
        QTest::newRow("planned exams at 0.001") << "gr_sem_disc_exam" << false << 50LL;
        QTest::newRow("planned exams at 0.004") << "gr_sem_disc_exam" << true << 200LL;
        QTest::newRow("grade records at 0.001") << "mark_mag" << false << 1000LL;
        QTest::newRow("grade records at 0.004") << "mark_mag" << true << 4000LL;
        QTest::newRow("issued sheets at 0.001") << "pas_rot_giv" << false << 1000LL;
        QTest::newRow("issued sheets at 0.004") << "pas_rot_giv" << true << 4000LL;
        // 800 returns against 1000 issues leave sheets still out, which
        // theBenchClerkHasSheetsStillOut() needs.
        QTest::newRow("returned sheets at 0.001") << "pas_rot_ret" << false << 800LL;
        QTest::newRow("returned sheets at 0.004") << "pas_rot_ret" << true << 3200LL;
    }

    void rowsGrowWithTheScale()
    {
        QFETCH(QString, table);
        QFETCH(bool, larger);
        QFETCH(qint64, rows);
        QCOMPARE(rowsBeyond(larger ? larger_ : scaled_, demo_, table), rows);
    }

    void theDemosRowsStayAsTheyAre_data()
    {
        QTest::addColumn<QString>("sql");

        const QString demoSheets = "BETWEEN 101 AND 109";
        QTest::newRow("grade records") << "SELECT * FROM mark_mag WHERE id_mark_mag " + demoSheets;
        // Sorted by date as well, so that several issues of one sheet would come in the same order
        // from both databases.
        QTest::newRow("issues") << "SELECT giv, giv_date FROM pas_rot_giv WHERE giv " + demoSheets +
                                       " ORDER BY giv, giv_date";
        QTest::newRow("returns") << "SELECT * FROM pas_rot_ret WHERE ret " + demoSheets;
        // The bench clerk is left out on both sides, so that its presence beside the demo's clerks
        // is not taken for a change to them.
        QTest::newRow("clerks") << "SELECT login, pwd_change, refusal FROM ZEM_USERS "
                                   "WHERE login <> 'bench' ORDER BY 1";
        // Rights are compared by login name, not by id_login, so a clerk numbered differently in
        // the two databases would still match.
        QTest::newRow("clerks' rights")
            << "SELECT u.login, m.id_mark_mag FROM mm_user m JOIN ZEM_USERS u "
               "ON u.id_login = m.id_login WHERE u.login <> 'bench' ORDER BY 1, 2";
        QTest::newRow("students") << "SELECT * FROM s_fio WHERE id_student <= 9";
        QTest::newRow("groups") << "SELECT * FROM [group] WHERE id_group <= 3";
        // No filter here or for f_est: these two tables must be the same as a whole, so a scaled
        // run that adds a row to either fails.
        QTest::newRow("marks allowed") << "SELECT * FROM ee ORDER BY 1, 2";
        QTest::newRow("forms") << "SELECT * FROM f_est";
    }

    // Every demo sheet and clerk still shows what it shows in the demo database.
    void theDemosRowsStayAsTheyAre()
    {
        QFETCH(QString, sql);
        const QStringList demo = rowsOf(demo_, sql);
        // Without this, a query that finds nothing in either database would pass with nothing
        // compared.
        QVERIFY(!demo.isEmpty());
        QCOMPARE(rowsOf(scaled_, sql), demo);
    }

    // "refused" expects a message in the answer, "handsOutLogin" a database login. They are
    // separate because novice gets neither, while blocked gets a message and no login.
    void clerksSignIn_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("handsOutLogin");

        QTest::newRow("clerk") << "clerk"
                               << "clerk1" << false << true;
        // Must change the password first: no database login until then.
        QTest::newRow("novice") << "novice"
                                << "novice1" << false << false;
        QTest::newRow("asked") << "asked"
                               << "asked1" << false << true;
        QTest::newRow("blocked") << "blocked"
                                 << "blocked1" << true << false;
        QTest::newRow("bench clerk") << "bench"
                                     << "bench1" << false << true;
    }

    // The clerks that are let in may then read their rights.
    void clerksSignIn()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(bool, refused);
        QFETCH(bool, handsOutLogin);

        const GetUserAnswer answer = askGetUser(scaled_, kBootstrap, login, password);
        // Checks both ways: a refused clerk must get a message, and a clerk let in must get none.
        QCOMPARE(answer.message.isEmpty(), !refused);
        if (!handsOutLogin) {
            // Without a database login there is nothing to read the rights with, so the test ends
            // here.
            QCOMPARE(answer.databaseLogin.login, QString());
            return;
        }
        QVERIFY(sheetsTheClerkMayRegister(scaled_, answer) > 0);
    }

    // Each query counts the rows that break its rule, so 0 is the pass. The demo's rows are
    // counted along with the added ones.
    void rowsAgree_data()
    {
        QTest::addColumn<QString>("violations");

        QTest::newRow("references") << "SELECT count(*) FROM pragma_foreign_key_check";
        QTest::newRow("every issued sheet is a grade record")
            << "SELECT count(*) FROM pas_rot_giv g "
               "WHERE NOT EXISTS (SELECT 1 FROM mark_mag m WHERE m.id_mark_mag = g.giv)";
        // A return on the day of issue passes. "localtime" matters because SQLite's "now" is UTC:
        // just after midnight east of Greenwich, today's return would otherwise count as a future
        // one.
        QTest::newRow("a return follows an issue and is not in the future")
            << "SELECT count(*) FROM pas_rot_ret r WHERE r.ret_date > date('now', 'localtime') "
               "OR NOT EXISTS (SELECT 1 FROM pas_rot_giv g "
               "WHERE g.giv = r.ret AND g.giv_date <= r.ret_date)";
        // The sheet number is compared as text, so for sheet 250 a p35 of "0250" counts as a
        // violation.
        QTest::newRow("a returned sheet's record holds the return")
            << "SELECT count(*) FROM pas_rot_ret r JOIN mark_mag m ON m.id_mark_mag = r.ret "
               "WHERE m.id_f_est <> 2 OR m.p35 <> CAST(r.ret AS TEXT) OR m.p36 IS NULL";
        // The first condition keeps out sheets that were never issued. For the rest, id_f_est
        // other than 1, or a value in p35 or p36, is a violation.
        QTest::newRow("a sheet still out has its record as the session left it")
            << "SELECT count(*) FROM mark_mag m "
               "WHERE m.id_mark_mag IN (SELECT giv FROM pas_rot_giv) "
               "AND m.id_mark_mag NOT IN (SELECT ret FROM pas_rot_ret) "
               "AND (m.id_f_est <> 1 OR m.p35 IS NOT NULL OR m.p36 IS NOT NULL)";
        // Sheet 107 is the demo's sheet that was never issued.
        QTest::newRow("a clerk's right is to an issued sheet")
            << "SELECT count(*) FROM mm_user u "
               "WHERE NOT EXISTS (SELECT 1 FROM pas_rot_giv g WHERE g.giv = u.id_mark_mag) "
               "AND u.id_mark_mag <> 107";
        // ee holds the allowed pairs of assessment kind and mark. A record without a mark yet is
        // passed over.
        QTest::newRow("a record's mark is one its kind of assessment allows")
            << "SELECT count(*) FROM mark_mag m WHERE m.id_estimation IS NOT NULL AND NOT EXISTS "
               "(SELECT 1 FROM ee WHERE ee.id_exmination = m.id_examination "
               "AND ee.id_estimation = m.id_estimation)";
    }

    void rowsAgree()
    {
        QFETCH(QString, violations);
        QCOMPARE(count(larger_, violations), 0);
    }

    // The bench registers sheets of the bench clerk's that are not back yet.
    void theBenchClerkHasSheetsStillOut()
    {
        // One right of the bench clerk's to a sheet with no row in pas_rot_ret is enough.
        QVERIFY(count(larger_, "SELECT count(*) FROM mm_user m JOIN ZEM_USERS u "
                               "ON u.id_login = m.id_login WHERE u.login = 'bench' "
                               "AND m.id_mark_mag NOT IN (SELECT ret FROM pas_rot_ret)") > 0);
    }

    // Three words of a Russian full name, or a surname and two initials where the column is
    // too short; the surname and the patronymic of one person are of one sex.
    void namesAreRussianFullNames()
    {
        // Ё and ё are listed apart because they lie outside the ranges А-Я and а-я.
        static const QRegularExpression full(
            R"(^[А-ЯЁ][а-яё]+ (?:[А-ЯЁ][а-яё]+ [А-ЯЁ][а-яё]+|[А-ЯЁ]\. [А-ЯЁ]\.)$)");
        // Together with the next pattern this ties the first word's ending to the last one's: a
        // surname in "-ова" with a patronymic in "-ич" matches neither and fails.
        static const QRegularExpression woman(R"(^[А-ЯЁ][а-яё]+(?:а|ая) .* [А-ЯЁ][а-яё]+на$)");
        static const QRegularExpression man(R"(^[А-ЯЁ][а-яё]+(?:в|н|ий) .* [А-ЯЁ][а-яё]+ич$)");
        const QStringList names =
            rowsOf(larger_, "SELECT s_fio FROM s_fio UNION ALL SELECT t_fio FROM t_fio");
        for (const QString& name : names) {
            QVERIFY2(full.match(name).hasMatch(), qPrintable(name));
            // Initials don't show the patronymic's ending, so the sex can't be checked for the
            // short form.
            if (!name.contains('.'))
                QVERIFY2(woman.match(name).hasMatch() || man.match(name).hasMatch(),
                         qPrintable(name));
        }
    }

    void everyTextFitsItsColumn()
    {
        // SQLite does not enforce a declared text length, so a text too long would be stored
        // without an error and has to be looked for.
        const QStringList tooLong = textsTooLong(larger_);
        QVERIFY2(tooLong.isEmpty(), qPrintable(tooLong.join(", ")));
    }

    void wrongScales_data()
    {
        QTest::addColumn<QString>("scale");

        QTest::newRow("zero") << "0";
        QTest::newRow("negative") << "-0.5";
        QTest::newRow("not a number") << "abc";
        QTest::newRow("empty") << "";
        QTest::newRow("beyond the largest") << "10.5";
        // Number parsers commonly accept "inf" and "nan", so these two test the range check, not
        // just the parsing.
        QTest::newRow("infinite") << "inf";
        // NaN compares false with everything, so a check that only rejects values below or above a
        // limit would let it through.
        QTest::newRow("NaN") << "nan";
    }

    // Run in a fresh working folder, so that any file the tool left behind shows.
    void wrongScales()
    {
        QFETCH(QString, scale);

        TestFolder folder;
        // The file name is relative here, so a database made in spite of the wrong scale would
        // land in the working folder examined below.
        const ZemAdminRun run = zemAdmin(scaledArguments("zem.db", scale), folder.path());
        // The exit code alone would not tell which argument was refused, so the error text must
        // name the option as well.
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("--scale"), qPrintable(run.err));
        QVERIFY2(run.err.contains("Использование: zem-admin demo-db"), qPrintable(run.err));
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

// The tests need no window system, so a core application is enough. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestScaledDemoDb)
#include "tst_scaleddemodb.moc"
