// zem-admin report over every engine: one fixture of sheets, returns and grade changes, the
// same rows and totals from the embedded file, the SQL Server test server and PostgreSQL, as
// CSV read back and as PDF read back with poppler's tools; and the failures that leave no file.
#include "PostgresDemo.h"
#include "PostgresServer.h"
#include "SqlServerDeskServer.h"
#include "SqlServerTestEngine.h"
#include "SqliteFile.h"
#include "TestFolder.h"
#include "ZemAdminProcess.h"
#include "data/Connection.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <memory>

namespace {

// The fixture's week, Monday to Sunday, long before any demo sheet.
const QString kFrom = "2020-03-02";
const QString kTo = "2020-03-08";
const QString kPeriodText = "с 02.03.2020 по 08.03.2020";

const QString kReporter = "reporter";
const QString kReporterPassword = "report-pass-1";

// Teachers, students, a group and disciplines of their own, and their sheets:
//   9001 Абрамов  issued 02.03, returned 04.03 (2 days)
//   9002 Абрамов  issued 24.02 and again 03.03, returned 05.03: 2 days from the latest issue
//   9003 Борисова issued 26.02, returned 06.03: 9 days, overdue
//   9004 Борисова issued 02.03, still out: 6 days at 08.03, overdue
//   9005 Абрамов  issued 06.03, still out: 2 days
//   9006 Борисова issued 04.03, returned 12.03, after the week: out for 4 days at its end
//   9007 Абрамов  issued 10.02, still out, but not issued in the week
//   9008 Борисова issued 03.03 and again 05.03, still out: once, 3 days
//   9009 Абрамов  issued 03.03, returned 08.03: 5 days, not yet overdue
//   9010 Борисова issued 02.03, returned 03.03 (1 day)
//   9011 Абрамов  issued 02.03, returned 07.03 (5 days): a namesake of the other Абрамов
//   9012 Борисова issued 30.03 and again 06.04, returned 06.04 by the clerk's own login
// The demo's clerk may register 9001, 9003, 9004, 9006 and 9012, and changes the marks of 9001
// and 9003 today.
QStringList fixtureStatements(const QString& clerkLogin)
{
    QStringList s{
        "INSERT INTO t_fio (id_teacher, t_fio) VALUES (901, 'Борисова Вера Викторовна'), "
        "(902, 'Абрамов Антон Антонович'), (903, 'Абрамов Антон Антонович')",
        "INSERT INTO s_fio (id_student, s_fio) VALUES (901, 'Демидов Денис Дмитриевич'), "
        "(902, 'Егорова Елена Евгеньевна'), (903, 'Жуков Олег Ильич')",
        "INSERT INTO \"group\" (id_group, p20) VALUES (901, 'ТСТ-11')",
        "INSERT INTO gr_sem_disc_exam (id_discipline, p34) VALUES (901, 'Оптика'), "
        "(902, 'Органическая химия')",
    };
    const struct {
        int sheet, teacher, student, discipline;
        const char* mark;
    } records[] = {
        {9001, 902, 901, 901, "4"},    {9002, 902, 902, 902, "NULL"}, {9003, 901, 903, 901, "NULL"},
        {9004, 901, 901, 902, "NULL"}, {9005, 902, 903, 902, "NULL"}, {9006, 901, 902, 901, "NULL"},
        {9007, 902, 901, 902, "NULL"}, {9008, 901, 903, 902, "NULL"}, {9009, 902, 902, 901, "NULL"},
        {9010, 901, 902, 902, "NULL"}, {9011, 903, 901, 901, "NULL"}, {9012, 901, 903, 902, "NULL"},
    };
    for (const auto& r : records)
        s << QString("INSERT INTO mark_mag (id_mark_mag, id_group, id_student, id_examination, "
                     "id_estimation, id_discipline, id_semester, id_teacher, id_f_est) VALUES "
                     "(%1, 901, %2, 1, %3, %4, 1, %5, 2)")
                 .arg(r.sheet)
                 .arg(r.student)
                 .arg(r.mark)
                 .arg(r.discipline)
                 .arg(r.teacher);
    s << "INSERT INTO pas_rot_giv (giv, giv_date) VALUES (9001, '2020-03-02'), "
         "(9002, '2020-02-24'), (9002, '2020-03-03'), (9003, '2020-02-26'), "
         "(9004, '2020-03-02'), (9005, '2020-03-06'), (9006, '2020-03-04'), "
         "(9007, '2020-02-10'), (9008, '2020-03-03'), (9008, '2020-03-05'), "
         "(9009, '2020-03-03'), (9010, '2020-03-02'), (9011, '2020-03-02'), (9012, '2020-03-30'), "
         "(9012, '2020-04-06')"
      << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (9001, '2020-03-04'), "
         "(9002, '2020-03-05'), (9003, '2020-03-06'), (9006, '2020-03-12'), "
         "(9009, '2020-03-08'), (9010, '2020-03-03'), (9011, '2020-03-07')"
      << QString("INSERT INTO mm_user (id_login, id_mark_mag) SELECT u.id_login, s.sheet FROM "
                 "ZEM_USERS u, (SELECT 9001 AS sheet UNION ALL SELECT 9003 UNION ALL SELECT 9004 "
                 "UNION ALL SELECT 9006 UNION ALL SELECT 9012) s WHERE u.login = '%1'")
             .arg(clerkLogin);
    return s;
}

// Who runs the report.
enum class As { Owner, Reporter, Clerk };

// One engine the report reads: the tool's words for it and the logins it knows.
struct ReportEngine {
    QString name;
    QStringList words; // before the kind
    std::function<QStringList(const QString& login)> where;
    QString passwordVariable;
    // Logins and passwords; the owner's login empty: the file opened as its owner.
    QString ownerLogin, ownerPassword;
    QString clerkLogin, clerkPassword;
};

QList<QStringList> csvRows(const QByteArray& bytes)
{
    QList<QStringList> rows;
    const QString text = QString::fromUtf8(bytes.mid(3));
    for (const QString& line : text.split("\r\n"))
        rows << line.split(';');
    return rows;
}

// The rows of the table that follows the line holding `title`, up to the blank line after it.
QList<QStringList> tableAfter(const QList<QStringList>& rows, const QString& title)
{
    QList<QStringList> table;
    qsizetype i = 0;
    while (i < rows.size() && rows[i] != QStringList{title})
        ++i;
    for (++i; i < rows.size() && rows[i] != QStringList{QString()}; ++i)
        table << rows[i];
    return table;
}

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QString("(%1 failed: %2)").arg(program, process.readAllStandardError());
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

class TestReport : public QObject {
    Q_OBJECT

private:
    TestFolder master_;
    TestFolder output_;
    QString clerkDatabaseLogin_;
    std::unique_ptr<SqliteFile> embedded_;
    std::unique_ptr<TestFolder> embeddedFolder_;
    SqlServerTestEngine sqlServerEngine_;
    SqlServerDeskServer sqlServer_{sqlServerEngine_};
    DeskServer::Address sqlServerAddress_;
    std::unique_ptr<PostgresServer> postgres_;
    QList<ReportEngine> engines_;
    QString noPostgres_;

    const ReportEngine& embedded() const { return engine("embedded"); }

    const ReportEngine& engine(const QString& name) const
    {
        for (const ReportEngine& e : engines_)
            if (e.name == name)
                return e;
        qFatal("no engine %s", qPrintable(name));
    }

    // A run of the tool against the engine, as the one asked for.
    ZemAdminRun report(const ReportEngine& e, const QString& kind, As as,
                       const QStringList& options)
    {
        QString login = kReporter, password = kReporterPassword;
        if (as == As::Owner) {
            login = e.ownerLogin;
            password = e.ownerPassword;
        } else if (as == As::Clerk) {
            login = e.clerkLogin;
            password = e.clerkPassword;
        }
        qputenv(e.passwordVariable.toLatin1(), password.toUtf8());
        return zemAdmin(e.words + QStringList{kind} + e.where(login) + options);
    }

    ZemAdminRun report(const ReportEngine& e, const QString& kind, const QString& format,
                       const QString& file, const QStringList& more = {})
    {
        return report(
            e, kind, As::Owner,
            QStringList{"--from", kFrom, "--to", kTo, "--format", format, "--output", file} + more);
    }

    void addEngineRows(const char* test)
    {
        for (const ReportEngine& e : engines_)
            QTest::newRow(qPrintable(QString("%1 %2").arg(e.name, test))) << e.name;
    }

    void skipWithoutServer(const QString& name)
    {
        if (name == "postgresql" && !noPostgres_.isEmpty())
            QSKIP(qPrintable(noPostgres_));
    }

    // The grade changes of today, made through each engine as a clerk's own login makes them:
    // 9001's mark with the desk's audit row, 9003's without one; and the return of 9012 as the
    // desk records it, its day a date parameter, so that each engine keeps it its own way.
    static void actAsClerk(const QString& connectionString)
    {
        Connection c;
        c.setConnectionString(connectionString);
        c.open();
        c.transaction([&] {
            c.execute("UPDATE mark_mag SET id_estimation = 2 WHERE id_mark_mag = 9001");
            c.execute("INSERT INTO ZEM_LOG ([table], row_id, descr, ZEM_User, comp) VALUES "
                      "('mark_mag', 9001, 'Поле \"id_estimation\" изменило значение \"4\" на "
                      "\"2\".', 'dekanat', 'DEAN-PC')");
        });
        c.execute("UPDATE mark_mag SET id_estimation = 3 WHERE id_mark_mag = 9003");
        c.execute("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (9012, ?)",
                  {Parameter{QDate(2020, 4, 6).startOfDay(), FieldType::Date}});
    }

private slots:
    void initTestCase()
    {
        const QString demo = master_.file("zem-demo.db");
        const ZemAdminRun made = zemAdmin({"demo-db", demo, "--bootstrap-login", "zem_boot",
                                           "--bootstrap-password", "boot-pass"});
        QVERIFY2(made.exitCode == 0, qPrintable(made.err));
        SqliteFile file = SqliteFile::at(demo);
        clerkDatabaseLogin_ =
            file.scalar("SELECT db_login FROM ZEM_USERS WHERE login = 'clerk'").toString();
        file.run(fixtureStatements("clerk"));
        // The clerk's database password as the servers' fixtures set it, and a login with the
        // reporting role, made as an administrator makes one.
        const QString clerkPassword = "pw-" + clerkDatabaseLogin_;
        file.run({QString("UPDATE zem_login SET password_hash = '%1' WHERE login = '%2'")
                      .arg(slowHash(clerkPassword), clerkDatabaseLogin_)});
        const ZemAdminRun login = zemAdmin({"report", "login", demo, kReporter, kReporterPassword});
        QVERIFY2(login.exitCode == 0, qPrintable(login.err));

        // The embedded file.
        embeddedFolder_ = std::make_unique<TestFolder>();
        const QString embeddedFile = embeddedFolder_->file("zem.db");
        QVERIFY(QFile::copy(demo, embeddedFile));
        engines_ << ReportEngine{"embedded",
                                 {"report"},
                                 [embeddedFile](const QString& login) {
                                     QStringList where{embeddedFile};
                                     if (!login.isEmpty())
                                         where << "--login" << login;
                                     return where;
                                 },
                                 "ZEM_PASSWORD",
                                 {},
                                 {},
                                 clerkDatabaseLogin_,
                                 clerkPassword};
        actAsClerk(QString("Data Source=(embedded);Initial Catalog=%1;User ID=%2;Password=%3")
                       .arg(embeddedFile, clerkDatabaseLogin_, clerkPassword));

        // The SQL Server test server in front of a copy; it knows no owner's login, so the
        // reporting role's stands in.
        const QString served = master_.file("for-sqlserver.db");
        QVERIFY(QFile::copy(demo, served));
        sqlServer_.prepare(served);
        sqlServerAddress_ = sqlServer_.serveFreshDemo();
        const QString server = sqlServerAddress_.dataSource;
        const QString database = sqlServerAddress_.database;
        engines_ << ReportEngine{"sqlserver",
                                 {"sqlserver", "report"},
                                 [server, database](const QString& login) {
                                     return QStringList{"--server", server,   "--database",
                                                        database,   "--user", login};
                                 },
                                 "SQLCMDPASSWORD",
                                 kReporter,
                                 kReporterPassword,
                                 clerkDatabaseLogin_,
                                 clerkPassword};
        actAsClerk(QString("Provider=SQLOLEDB.1;Data Source=%1;Initial Catalog=%2;User ID=%3;"
                           "Password=%4")
                       .arg(server, database, clerkDatabaseLogin_, clerkPassword));

        // PostgreSQL, loaded from the same file by the tool's loader, read as its superuser.
        if (!PostgresServer::available()) {
            noPostgres_ = "PostgreSQL 15 is not installed (scripts/setup-debian installs it)";
            return;
        }
        postgres_ = std::make_unique<PostgresServer>();
        postgres_->createDatabase("reports");
        PostgresDemo::load(*postgres_, "reports", demo);
        postgres_->run("reports",
                       {QString("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE zem_reporting")
                            .arg(kReporter, kReporterPassword)});
        const QString pg = postgres_->dataSource();
        engines_ << ReportEngine{"postgresql",
                                 {"postgresql", "report"},
                                 [pg](const QString& login) {
                                     return QStringList{"--server", pg,       "--database",
                                                        "reports",  "--user", login};
                                 },
                                 "PGPASSWORD",
                                 PostgresServer::kSuperuserLogin,
                                 postgres_->superuserPassword(),
                                 clerkDatabaseLogin_,
                                 clerkPassword};
        actAsClerk(postgres_->connectionString("reports", clerkDatabaseLogin_, clerkPassword));
    }

    void cleanup()
    {
        // What a failed report left behind shows in the next case's check of the folder.
        for (const QString& name : QDir(output_.path()).entryList(QDir::Files))
            QFile::remove(output_.file(name));
    }

    void outstandingSheets_data()
    {
        QTest::addColumn<QString>("engine");
        addEngineRows("owner");
    }
    // Grouped by teacher, the longest out first; a sheet issued twice once, from its latest
    // issue; a sheet returned after the period still out at its end.
    void outstandingSheets()
    {
        QFETCH(QString, engine);
        skipWithoutServer(engine);
        const QString file = output_.file("outstanding.csv");
        const ZemAdminRun run = report(this->engine(engine), "outstanding", "csv", file);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QFile csv(file);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QByteArray bytes = csv.readAll();
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        const QList<QStringList> rows = csvRows(bytes);
        QCOMPARE(rows[0], (QStringList{"ZEM 19 Учёт успеваемости", "Листы на руках", kPeriodText}));
        const QString abramov = "Абрамов Антон Антонович", borisova = "Борисова Вера Викторовна";
        const QList<QStringList> expected{
            {"Преподаватель", "№ листа", "Студент", "Группа", "Дисциплина", "Выдан",
             "Дней на руках", "Просрочен"},
            {abramov, "9005", "Жуков Олег Ильич", "ТСТ-11", "Органическая химия", "06.03.2020", "2",
             ""},
            {borisova, "9004", "Демидов Денис Дмитриевич", "ТСТ-11", "Органическая химия",
             "02.03.2020", "6", "да"},
            {borisova, "9006", "Егорова Елена Евгеньевна", "ТСТ-11", "Оптика", "04.03.2020", "4",
             ""},
            {borisova, "9008", "Жуков Олег Ильич", "ТСТ-11", "Органическая химия", "05.03.2020",
             "3", ""},
            {"Всего листов на руках: 4, из них просрочено: 1."},
        };
        QCOMPARE(tableAfter(rows, "Листы по преподавателям, дольше всех на руках — первыми"),
                 expected);
    }

    void returnsPerDayAndTeacher_data()
    {
        QTest::addColumn<QString>("engine");
        addEngineRows("owner");
    }
    // The overdue share per day; the medians per teacher, of an odd and an even count, two
    // teachers of the same name apart.
    void returnsPerDayAndTeacher()
    {
        QFETCH(QString, engine);
        skipWithoutServer(engine);
        const QString file = output_.file("returns.csv");
        const ZemAdminRun run = report(this->engine(engine), "returns", "csv", file);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QFile csv(file);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = csvRows(csv.readAll());
        const QList<QStringList> days{
            {"Дата", "Возвращено", "Из них просрочено", "Доля просроченных"},
            {"02.03.2020", "0", "0", "—"},
            {"03.03.2020", "1", "0", "0,0 %"},
            {"04.03.2020", "1", "0", "0,0 %"},
            {"05.03.2020", "1", "0", "0,0 %"},
            {"06.03.2020", "1", "1", "100,0 %"},
            {"07.03.2020", "1", "0", "0,0 %"},
            {"08.03.2020", "1", "0", "0,0 %"},
            {"Итого", "6", "1", "16,7 %"},
        };
        QCOMPARE(tableAfter(rows, "Возвраты по дням"), days);
        const QList<QStringList> teachers{
            {"Преподаватель", "Возвращено", "Медиана дней"},
            {"Абрамов Антон Антонович", "3", "2,0"},
            {"Абрамов Антон Антонович", "1", "5,0"},
            {"Борисова Вера Викторовна", "2", "5,0"},
        };
        QCOMPARE(tableAfter(rows, "Медиана дней от выдачи до возврата по преподавателям"),
                 teachers);
        QVERIFY2(rows[1].join(';').contains("Возвращено листов: 6, из них просрочено: 1 (16,7 %). "
                                            "Медиана дней от выдачи до возврата: 3,5."),
                 qPrintable(rows[1].join(';')));
    }

    void aReturnTheDeskRecordedCountsOnItsDay_data()
    {
        QTest::addColumn<QString>("engine");
        addEngineRows("owner");
    }
    // A period of the one day, which is also the day of the sheet's second issue.
    void aReturnTheDeskRecordedCountsOnItsDay()
    {
        QFETCH(QString, engine);
        skipWithoutServer(engine);
        const QString file = output_.file("day.csv");
        const ZemAdminRun run = report(
            this->engine(engine), "returns", As::Owner,
            {"--from", "2020-04-06", "--to", "2020-04-06", "--format", "csv", "--output", file});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QFile csv(file);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = csvRows(csv.readAll());
        QCOMPARE(
            tableAfter(rows, "Возвраты по дням"),
            (QList<QStringList>{{"Дата", "Возвращено", "Из них просрочено", "Доля просроченных"},
                                {"06.04.2020", "1", "0", "0,0 %"},
                                {"Итого", "1", "0", "0,0 %"}}));
        QCOMPARE(tableAfter(rows, "Медиана дней от выдачи до возврата по преподавателям"),
                 (QList<QStringList>{{"Преподаватель", "Возвращено", "Медиана дней"},
                                     {"Борисова Вера Викторовна", "1", "0,0"}}));
    }

    void gradeChanges_data()
    {
        QTest::addColumn<QString>("engine");
        addEngineRows("owner");
    }
    // The change no audit row describes first and marked; marks by name; the clerk by the
    // desk's audit row, else by the database login.
    void gradeChanges()
    {
        QFETCH(QString, engine);
        skipWithoutServer(engine);
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        const QString file = output_.file("changes.csv");
        const ZemAdminRun run =
            report(this->engine(engine), "changes", As::Owner,
                   {"--from", today, "--to", today, "--format", "csv", "--output", file});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QFile csv(file);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QList<QStringList> table = tableAfter(
            csvRows(csv.readAll()), "Изменения по истории сервера, не описанные — первыми");
        QCOMPARE(table.size(), 4);
        for (qsizetype i = 1; i < 3; ++i) {
            QVERIFY2(table[i][0].startsWith(today), qPrintable(table[i][0]));
            table[i].removeFirst();
        }
        const QList<QStringList> expected{
            {"Время", "Лист", "Студент", "Дисциплина", "Поле", "Было", "Стало", "Вход в БД",
             "Сотрудник", "Описано"},
            {"9003", "Жуков Олег Ильич", "Оптика", "Оценка", "—", "удовлетворительно",
             clerkDatabaseLogin_, "clerk", "нет"},
            {"9001", "Демидов Денис Дмитриевич", "Оптика", "Оценка", "неудовлетворительно",
             "хорошо", clerkDatabaseLogin_, "dekanat", "да"},
            {"Всего изменений: 2, не описано в журнале: 1."},
        };
        QCOMPARE(table, expected);
    }

    void facultyNarrowsToItsClerksSheets_data()
    {
        QTest::addColumn<QString>("engine");
        addEngineRows("owner");
    }
    void facultyNarrowsToItsClerksSheets()
    {
        QFETCH(QString, engine);
        skipWithoutServer(engine);
        const QString file = output_.file("faculty.csv");
        const ZemAdminRun run =
            report(this->engine(engine), "outstanding", "csv", file, {"--faculty", "clerk"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QFile csv(file);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QStringList sheets;
        for (const QStringList& row : tableAfter(
                 csvRows(csv.readAll()), "Листы по преподавателям, дольше всех на руках — первыми"))
            sheets << row.value(1);
        QCOMPARE(sheets, (QStringList{"№ листа", "9004", "9006", ""}));
    }

    // A stored name that a spreadsheet would run as a formula, or that holds the separator and
    // quotes, stays one cell of text.
    void aStoredFormulaStaysText()
    {
        TestFolder folder;
        const QString copy = folder.file("zem.db");
        QVERIFY(QFile::copy(embedded().where({}).first(), copy));
        SqliteFile::at(copy).run(
            {"UPDATE s_fio SET s_fio = '=1+2;\"Жуков\"' WHERE id_student = 903"});
        const QString file = output_.file("formula.csv");
        const ZemAdminRun run = zemAdmin({"report", "outstanding", copy, "--from", kFrom, "--to",
                                          kTo, "--format", "csv", "--output", file});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QFile csv(file);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(csv.readAll());
        QVERIFY2(text.contains("\r\nАбрамов Антон Антонович;9005;\"'=1+2;\"\"Жуков\"\"\";ТСТ-11;"),
                 qPrintable(text));
    }

    void theReportingRoleReadsEveryReport_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("kind");
        for (const ReportEngine& e : engines_)
            for (const char* kind : {"outstanding", "returns", "changes"})
                QTest::newRow(qPrintable(QString("%1 %2").arg(e.name, kind))) << e.name << kind;
    }
    void theReportingRoleReadsEveryReport()
    {
        QFETCH(QString, engine);
        QFETCH(QString, kind);
        skipWithoutServer(engine);
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        const QString file = output_.file("role.csv");
        const ZemAdminRun run = report(this->engine(engine), kind, As::Reporter,
                                       {"--from", kind == "changes" ? today : kFrom, "--to",
                                        kind == "changes" ? today : kTo, "--format", "csv",
                                        "--output", file, "--faculty", "clerk"});
        QVERIFY2(run.exitCode == 0 || (kind == "changes" && run.exitCode == 3),
                 qPrintable(run.err));
    }

    void pdfReadBack_data()
    {
        QTest::addColumn<QString>("engine");
        addEngineRows("owner");
    }
    // Russian headings and figures in the text; the charts drawn as vectors, and not blank
    // where they stand on the rendered page.
    void pdfReadBack()
    {
        QFETCH(QString, engine);
        skipWithoutServer(engine);
        const QString file = output_.file("returns.pdf");
        const ZemAdminRun run = report(this->engine(engine), "returns", "pdf", file);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString text = ::run("pdftotext", {"-layout", file, "-"});
        for (const QString& expected :
             {QString("ZEM 19 Учёт успеваемости"), QString("Возвраты листов — ") + kPeriodText,
              QString("Период: ") + kPeriodText, QString("Возвраты по дням"),
              QString("Дней от выдачи до возврата"), QString("Доля просроченных"),
              QString("Медиана дней"), QString("Борисова Вера Викторовна"),
              QString("Возвращено листов: 6, из них просрочено: 1 (16,7 %)"),
              QString("Страница 1 из ")})
            QVERIFY2(text.contains(expected), qPrintable(expected + " not in:\n" + text));
        QVERIFY2(!::run("pdfimages", {"-list", file}).contains(QRegularExpression("\n\\s*1 ")),
                 "the PDF holds an image instead of vectors");

        // The page at 50 dots per inch: the charts stand below the summary, in the upper
        // half of the page; their bars are the only coloured pixels.
        const QString prefix = output_.file("page");
        ::run("pdftoppm", {"-r", "50", "-f", "1", "-l", "1", "-png", file, prefix});
        QImage page(prefix + "-1.png");
        QVERIFY(!page.isNull());
        int inTime = 0, late = 0;
        for (int y = 0; y < page.height() / 2; ++y)
            for (int x = 0; x < page.width(); ++x) {
                const QColor c = page.pixelColor(x, y);
                if (qAbs(c.red() - 0x3b) < 24 && qAbs(c.green() - 0x6e) < 24 &&
                    qAbs(c.blue() - 0xa5) < 24)
                    ++inTime;
                if (qAbs(c.red() - 0xc0) < 24 && qAbs(c.green() - 0x39) < 24 &&
                    qAbs(c.blue() - 0x2b) < 24)
                    ++late;
            }
        QVERIFY2(inTime > 50, qPrintable(QString::number(inTime)));
        QVERIFY2(late > 20, qPrintable(QString::number(late)));
    }

    // A table longer than a page goes on under its header, repeated.
    void aLongTableRepeatsItsHeader()
    {
        const QString file = output_.file("long.pdf");
        const ZemAdminRun run = report(
            engine("embedded"), "returns", As::Owner,
            {"--from", "2020-01-01", "--to", "2020-06-30", "--format", "pdf", "--output", file});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString second = ::run("pdftotext", {"-f", "2", "-l", "2", "-layout", file, "-"});
        QVERIFY2(second.contains("Возвраты по дням (продолжение)") &&
                     second.contains("Из них просрочено") && second.contains("Страница 2 из "),
                 qPrintable(second));
        const QString third = ::run("pdftotext", {"-f", "3", "-l", "3", "-layout", file, "-"});
        QVERIFY2(third.contains("Доля просроченных"), qPrintable(third));
    }

    void failuresLeaveNoFile_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("as");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");

        const QString out = output_.file("report.pdf");
        for (const ReportEngine& e : engines_) {
            auto row = [&](const char* name) {
                return &(QTest::newRow(qPrintable(QString("%1 %2").arg(e.name, name))) << e.name);
            };
            *row("empty period") << "outstanding" << int(As::Owner)
                                 << QStringList{"--from",   "2019-01-01", "--to",     "2019-01-31",
                                                "--format", "pdf",        "--output", out}
                                 << 3
                                 << "За период с 01.01.2019 по 31.01.2019 отчёту «Листы на "
                                    "руках» нечего показать: файл " +
                                        out + " не создан.";
            *row("inverted period")
                << "returns" << int(As::Owner)
                << QStringList{"--from", kTo, "--to", kFrom, "--format", "csv", "--output", out}
                << 2
                << "период перевёрнут: --from 2020-03-08 позже --to "
                   "2020-03-02";
            *row("missing folder")
                << "returns" << int(As::Owner)
                << QStringList{"--from",   kFrom, "--to",     kTo,
                               "--format", "pdf", "--output", output_.file("no-such/report.pdf")}
                << 1 << "Папки для отчёта нет: " + output_.file("no-such");
            *row("clerk refused") << "changes" << int(As::Clerk)
                                  << QStringList{"--from",   kFrom, "--to",     kTo,
                                                 "--format", "pdf", "--output", out}
                                  << 1
                                  << "Сервер отказал в чтении данных отчёта: у этого входа нет "
                                     "права SELECT";
            *row("unknown faculty")
                << "outstanding" << int(As::Owner)
                << QStringList{"--from", kFrom,      "--to", kTo,         "--format",
                               "csv",    "--output", out,    "--faculty", "nobody"}
                << 1 << "Нет сотрудника деканата с логином «nobody»";
        }
    }
    void failuresLeaveNoFile()
    {
        QFETCH(QString, engine);
        QFETCH(QString, kind);
        QFETCH(int, as);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        skipWithoutServer(engine);

        const ZemAdminRun run = report(this->engine(engine), kind, As(as), options);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(QDir(output_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestReport)
#include "tst_report.moc"
