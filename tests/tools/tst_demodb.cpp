// The demo database that zem-admin makes: what its sheets and clerks show, counted from the
// day it was made.
#include "ClientSignIn.h"
#include "ColumnLengths.h"
#include "SqliteFile.h"
#include "TestFolder.h"
#include "ZemAdminProcess.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <optional>

namespace {

// The login each demo database here is made with, and under which the sign-ins below call
// GET_USER.
const DatabaseLogin kBootstrap{"zem_boot", "demo-boot"};

QStringList demoArguments(const QString& file)
{
    // The order matters, as tests cut this list by position: mid(0, 4) drops the password option
    // with its value, mid(0, 5) drops the value alone, and mid(2) drops the command and the file.
    return {"demo-db",          file, "--bootstrap-login", kBootstrap.login, "--bootstrap-password",
            kBootstrap.password};
}

QList<int> daysAgo(const QStringList& isoDates, const QDate& today)
{
    // Past dates count as positive: 2026-12-17 seen from 2026-12-20 gives 3, and today gives 0.
    QList<int> days;
    for (const QString& date : isoDates)
        days << int(QDate::fromString(date, Qt::ISODate).daysTo(today));
    return days;
}

} // namespace

// The tests of sheets, clerks and texts share one database, made once before them. Those that run
// the tool again work in a folder of their own, so they cannot disturb it.
class TestDemoDb : public QObject {
    Q_OBJECT

private:
    // Filled in initTestCase and kept as long as the test object, so the folder outlives each test
    // that reads the database in it.
    std::optional<TestFolder> folder_;
    QString path_;
    QDate today_;

    QVariant scalar(const QString& sql) const { return SqliteFile::at(path_).scalar(sql); }

private slots:
    // Qt Test calls this once, before the other tests; when it fails or skips, none of them runs.
    void initTestCase()
    {
        folder_.emplace();
        path_ = folder_->file("Data/zem-demo.db");
        // Taken before the tool runs, so that the comparison at the end can tell whether midnight
        // passed in between. The sheets' dates would then be counted from an uncertain day.
        today_ = QDate::currentDate();
        const ZemAdminRun run = zemAdmin(demoArguments(path_));
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // The summary README's demo tables come from, in the administrator's language.
        QVERIFY2(run.out.startsWith("Демонстрационная база данных " + path_ + ", bootstrap-логин " +
                                    kBootstrap.login +
                                    ".\nСотрудники (логин, пароль):\n  clerk    clerk1    входит "
                                    "сразу\n"),
                 qPrintable(run.out));
        QVERIFY2(run.out.contains("\nЭкзаменационные листы (номер):\n  101  выдан сегодня: "
                                  "регистрируется сразу; оценки экзамена\n"),
                 qPrintable(run.out));
        if (QDate::currentDate() != today_)
            QSKIP("The date changed while the demo database was made.");
    }

    void sheets_data()
    {
        QTest::addColumn<int>("sheet");
        // Newest issue first: {2, 10} is a sheet issued 2 and 10 days ago, and an empty list one
        // that was never issued.
        QTest::addColumn<QList<int>>("issuedDaysAgo");
        QTest::addColumn<bool>("returned");
        QTest::addColumn<bool>("clerkMayRegister");

        QTest::newRow("101 issued today") << 101 << QList<int>{0} << false << true;
        QTest::newRow("102 issued 3 days ago") << 102 << QList<int>{3} << false << true;
        QTest::newRow("103 issued 5 days ago") << 103 << QList<int>{5} << false << true;
        QTest::newRow("104 issued 6 days ago") << 104 << QList<int>{6} << false << true;
        QTest::newRow("105 issued 30 days ago") << 105 << QList<int>{30} << false << true;
        QTest::newRow("106 returned") << 106 << QList<int>{4} << true << true;
        QTest::newRow("107 never issued") << 107 << QList<int>{} << false << true;
        // The only sheet without a row for the clerk in mm_user. It is issued like the others, so
        // the right alone makes the difference.
        QTest::newRow("108 no right") << 108 << QList<int>{1} << false << false;
        QTest::newRow("109 issued twice") << 109 << QList<int>{2, 10} << false << true;
    }

    // The sheet's number is its grade record's id.
    void sheets()
    {
        QFETCH(int, sheet);
        QFETCH(QList<int>, issuedDaysAgo);
        QFETCH(bool, returned);
        QFETCH(bool, clerkMayRegister);

        // Checked first, because the zero counts expected below would also hold for a sheet that
        // does not exist.
        QCOMPARE(scalar(QString("SELECT count(*) FROM mark_mag WHERE id_mark_mag = %1").arg(sheet))
                     .toInt(),
                 1);
        // The inner query does the sorting, as group_concat itself takes no order here. For a
        // sheet with no issue it returns NULL, which becomes an empty string.
        const QString issueDates =
            scalar(QString("SELECT group_concat(giv_date) FROM (SELECT giv_date FROM pas_rot_giv "
                           "WHERE giv = %1 ORDER BY giv_date DESC)")
                       .arg(sheet))
                .toString();
        // Without SkipEmptyParts an empty string would split into one empty part, and a sheet
        // never issued would seem to have one date.
        QCOMPARE(daysAgo(issueDates.split(',', Qt::SkipEmptyParts), today_), issuedDaysAgo);
        QCOMPARE(
            scalar(QString("SELECT count(*) FROM pas_rot_ret WHERE ret = %1").arg(sheet)).toInt(),
            returned ? 1 : 0);
        QCOMPARE(scalar(QString("SELECT count(*) FROM mm_user m JOIN ZEM_USERS u "
                                "ON u.id_login = m.id_login "
                                "WHERE u.login = 'clerk' AND m.id_mark_mag = %1")
                            .arg(sheet))
                     .toInt(),
                 clerkMayRegister ? 1 : 0);
    }

    void clerksSignIn_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::addColumn<qint64>("passwordChange");
        QTest::addColumn<bool>("handsOutLogin");

        // The LL suffix is needed: Qt Test wants the value's type to be the column's, which is
        // qint64, and a plain 100 is an int.
        QTest::newRow("straight away") << "clerk"
                                       << "clerk1"
                                       << "" << 100LL << true;
        // No database login while the change is demanded: the sign-in window never uses it.
        QTest::newRow("must change") << "novice"
                                     << "novice1"
                                     << "" << -1LL << false;
        QTest::newRow("asked at the first attempt") << "asked"
                                                    << "asked1"
                                                    << "" << 10LL << true;
        QTest::newRow("refused") << "blocked"
                                 << "blocked1"
                                 << "Учётная запись заблокирована. Обратитесь в деканат." << 100LL
                                 << false;
    }

    // The current release is the client's, so no demo clerk is told to update.
    void clerksSignIn()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(qint64, passwordChange);
        QFETCH(bool, handsOutLogin);

        // The message is compared first, so that a refused sign-in fails with the reason it was
        // given.
        const GetUserAnswer answer = askGetUser(path_, kBootstrap, login, password);
        QCOMPARE(answer.message, message);
        QCOMPARE(answer.passwordChange, passwordChange);
        QCOMPARE(answer.updateFlag, 0LL);
        // A null QString equals an empty one, so both forms of "no login" pass. The test ends
        // here, since there is nothing to connect with.
        if (!handsOutLogin) {
            QCOMPARE(answer.databaseLogin.login, QString());
            QCOMPARE(answer.databaseLogin.password, QString());
            return;
        }
        // The count is made under the login just handed out, so this also shows that the login
        // opens the database and may read the sheets.
        QVERIFY(sheetsTheClerkMayRegister(path_, answer) > 0);
    }

    void referenceTexts_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("texts");

        // Joins the marks to one kind of examination and lists them by id. The result is compared
        // as one text, so an extra, absent or reordered mark fails the row.
        const QString marks = "SELECT group_concat(p31) FROM (SELECT e.p31 FROM estimation e "
                              "JOIN ee ON ee.id_estimation = e.id_estimation "
                              "JOIN examination x ON x.id_examination = ee.id_exmination "
                              "WHERE x.p30 = '%1' ORDER BY e.id_estimation)";
        QTest::newRow("marks of an exam")
            << marks.arg("Экзамен") << "отлично,хорошо,удовлетворительно,неудовлетворительно";
        QTest::newRow("marks of a credit") << marks.arg("Зачёт") << "зачтено,не зачтено";
        QTest::newRow("form 1") << "SELECT p109 FROM f_est WHERE id_f_e = 1"
                                << "Ведомость";
        QTest::newRow("form 2") << "SELECT p109 FROM f_est WHERE id_f_e = 2"
                                << "Экзаменационный лист";
    }

    void referenceTexts()
    {
        QFETCH(QString, sql);
        QFETCH(QString, texts);
        QCOMPARE(scalar(sql).toString(), texts);
    }

    // SQLite stores longer texts without a word; SQL Server and the client's fields would not.
    void everyTextFitsItsColumn()
    {
        const QStringList tooLong = textsTooLong(path_);
        // On failure the message names each column that holds a text too long for it.
        QVERIFY2(tooLong.isEmpty(), qPrintable(tooLong.join(", ")));
    }

    // Without a bootstrap password the tool makes one, says it once, and stores it as it
    // stores every machine-made password: fast to check, and never in the clear.
    void makesTheBootstrapPasswordWhenNoneIsGiven()
    {
        TestFolder folder;
        const QString file = folder.file("zem.db");
        // The first four arguments end with the bootstrap login, so the tool gets a login but no
        // password.
        const ZemAdminRun run = zemAdmin(demoArguments(file).mid(0, 4));
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // Takes exactly 20 letters or digits up to the end of the line, so a longer or shorter
        // password does not match.
        const QRegularExpression told(
            "создан случайно и больше нигде не показывается: ([A-Za-z0-9]{20})\n");
        const QRegularExpressionMatch match = told.match(run.out);
        QVERIFY2(match.hasMatch(), qPrintable(run.out));
        const DatabaseLogin bootstrap{kBootstrap.login, match.captured(1)};
        // The password stands in the output exactly twice, once in the sentence matched above.
        QCOMPARE(run.out.count(bootstrap.password), 2);

        // Signing in with the printed password shows that it is the one the database accepts, and
        // not just a text in the output.
        QCOMPARE(askGetUser(file, bootstrap, "clerk", "clerk1").message, QString());
        const QString stored =
            SqliteFile::at(file)
                .scalar("SELECT password_hash FROM zem_login WHERE role = 'zem_bootstrap'")
                .toString();
        QVERIFY2(stored.startsWith("$zemkey$"), qPrintable(stored));
        QVERIFY(!stored.contains(bootstrap.password));
        // A second database gets a password of its own.
        const ZemAdminRun again = zemAdmin(demoArguments(folder.file("other.db")).mid(0, 4));
        // The second run differs from the first in its file alone, so a repeated password would
        // mean that it is not made afresh.
        QVERIFY2(again.exitCode == 0, qPrintable(again.err));
        QVERIFY(!again.out.contains(bootstrap.password));
    }

    void refusesToOverwriteWithoutForce()
    {
        TestFolder folder;
        // The content is no database, so finding it unchanged after the refusal shows that the
        // tool did not write to the file.
        const QString file = folder.write("zem.db", "not to be lost");

        const ZemAdminRun refused = zemAdmin(demoArguments(file));
        // Exit code 1 is a refusal of valid arguments; arguments that are wrong in themselves give
        // 2, as wrongArguments checks.
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(refused.err, "zem-admin: " + file + " уже есть; заменить его: --force\n");
        QFile kept(file);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("not to be lost"));
        // Closed before the forced run, because Windows does not let a file be replaced while it
        // is held open this way.
        kept.close();

        const ZemAdminRun forced = zemAdmin(demoArguments(file) + QStringList{"--force"});
        QVERIFY2(forced.exitCode == 0, qPrintable(forced.err));
        // Four clerks, as many as clerksSignIn signs in: the old content has given way to a whole
        // demo database.
        QCOMPARE(SqliteFile::at(file).scalar("SELECT count(*) FROM ZEM_USERS").toInt(), 4);
        // The folder holds nothing but the database, so the forced run left no temporary or
        // set-aside file behind.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"zem.db"});
    }

    void wrongArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");

        const QStringList good = demoArguments("zem.db");
        // mid(2) cuts off the command and the file, and the command is put back in front.
        QTest::newRow("no FILE") << QStringList{"demo-db"} + good.mid(2);
        QTest::newRow("two FILEs") << good + QStringList{"other.db"};
        // The first five arguments end with the option's name, so the empty text becomes its
        // value. Unlike a password not given at all, an empty one is an error.
        QTest::newRow("empty bootstrap password") << good.mid(0, 5) + QStringList{""};
        QTest::newRow("empty bootstrap login") << QStringList{
            "demo-db", "zem.db", "--bootstrap-login", "", "--bootstrap-password", "demo-boot"};
        QTest::newRow("bootstrap login twice") << good + QStringList{"--bootstrap-login", "other"};
        QTest::newRow("unknown option") << good + QStringList{"--overwrite"};
    }

    // Run in a fresh working folder, so that any file the tool left behind shows.
    void wrongArguments()
    {
        QFETCH(QStringList, arguments);

        TestFolder folder;
        // "zem.db" is a relative path, so a database made in spite of the error would appear in
        // this folder.
        const ZemAdminRun run = zemAdmin(arguments, folder.path());
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("Использование: zem-admin demo-db"), qPrintable(run.err));
        // Folders are listed as well as files, so the tool may not leave even an empty folder.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(TestDemoDb)
#include "tst_demodb.moc"
