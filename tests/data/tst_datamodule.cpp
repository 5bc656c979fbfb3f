// The data module against a small embedded database: the grade record with its lookups,
// its row number, and the discard of a started insert.
#include "SqliteFile.h"
#include "data/DM.h"
#include "data/Error.h"
#ifdef ZEM_OVER_SQLSERVER
#include "TdsTestServer.h"
#endif

#include <QtTest>
#include <memory>

namespace {

QStringList referenceTables()
{
    return {
        "CREATE TABLE examination (id_examination INTEGER PRIMARY KEY, p30 VARCHAR(30))",
        "INSERT INTO examination VALUES (1, 'Экзамен'), (2, 'Зачёт')",
        "CREATE TABLE estimation (id_estimation INTEGER PRIMARY KEY, p31 VARCHAR(15))",
        "INSERT INTO estimation VALUES (5, 'отлично'), (7, 'зачтено')",
        "CREATE TABLE f_est (id_f_e INTEGER PRIMARY KEY, p109 VARCHAR(30))",
        "INSERT INTO f_est VALUES (1, 'Ведомость'), (2, 'Экзаменационный лист')",
        "CREATE TABLE gr_sem_disc_exam (id_discipline INTEGER PRIMARY KEY, p34 VARCHAR(85))",
        "INSERT INTO gr_sem_disc_exam VALUES (3, 'Математический анализ')",
        "CREATE TABLE t_fio (id_teacher INTEGER PRIMARY KEY, t_fio VARCHAR(60))",
        "INSERT INTO t_fio VALUES (1, 'Смирнова А. В.'), (2, 'Андреев П. К.')",
        "CREATE TABLE semester (id_semester INTEGER PRIMARY KEY, p43 VARCHAR(30))",
        "INSERT INTO semester VALUES (4, 'Весенний 2026')",
        "CREATE TABLE [group] (id_group INTEGER PRIMARY KEY, p20 VARCHAR(15))",
        "INSERT INTO [group] VALUES (6, 'ИВТ-21')",
        "CREATE TABLE s_fio (id_student INTEGER PRIMARY KEY, s_fio VARCHAR(30))",
        "INSERT INTO s_fio VALUES (8, 'Петров Иван')",
    };
}

QStringList gradeRecords(const QString& p35Column = "p35 VARCHAR(50),")
{
    return {
        "CREATE TABLE mark_mag (id_mark_mag INTEGER PRIMARY KEY AUTOINCREMENT, id_group INTEGER, "
        "id_student INTEGER, id_examination INTEGER, id_estimation INTEGER, "
        "id_discipline INTEGER, id_semester INTEGER, id_teacher INTEGER, id_f_est INTEGER, " +
            p35Column + " p36 DATETIME, dop FLOAT, ZEM_User VARCHAR(20), ZEM_Update DATE)",
        "INSERT INTO mark_mag (id_group, id_student, id_examination, id_estimation, "
        "id_discipline, id_semester, id_teacher, id_f_est) VALUES (6, 8, 1, NULL, 3, 4, 2, 1)",
        "INSERT INTO mark_mag (id_group, id_student, id_examination, id_estimation, "
        "id_discipline, id_semester, id_teacher, id_f_est) VALUES (6, 8, 2, 7, 3, 4, 1, 2)",
    };
}

} // namespace

class TestDataModule : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SqliteFile> db_;
#ifdef ZEM_OVER_SQLSERVER
    std::unique_ptr<TdsTestServer> server_;
#endif
    std::unique_ptr<TDM_PR> dm_;

    void openOn(const QStringList& schema)
    {
        dm_.reset();
#ifdef ZEM_OVER_SQLSERVER
        server_.reset();
#endif
        db_ = std::make_unique<SqliteFile>(schema);
        dm_ = std::make_unique<TDM_PR>();
        dm_->ADOCon.setFileFolder(db_->folder());
#ifdef ZEM_OVER_SQLSERVER
        // The same file behind the SQL Server test server, reached over FreeTDS.
        TdsTestServer::Options options;
        options.databaseFile = db_->path();
        server_ = std::make_unique<TdsTestServer>(options);
        dm_->ADOCon.setConnectionString(server_->connectionString());
#else
        dm_->ADOCon.setConnectionString(db_->connectionString());
#endif
        dm_->ADOCon.open();
    }

    void openGradeRecord(int id)
    {
        StoredProcedure& sp = dm_->ADO_SP_Sort;
        sp.close();
        sp.parameter("@id_mark_mag").value = id;
        sp.open();
    }

private slots:
    void init()
    {
        openOn(referenceTables() + gradeRecords());
    }
    void cleanup()
    {
        dm_.reset();
#ifdef ZEM_OVER_SQLSERVER
        server_.reset();
#endif
        db_.reset();
    }

    void nothingIsOpenAtLoad()
    {
        TDM_PR fresh;
        QCOMPARE(DM_PR, &fresh);
        QVERIFY(!fresh.ADOCon.isOpen());
        QVERIFY(fresh.ADOCon.connectionString().isEmpty());
        for (Dataset* ds : std::initializer_list<Dataset*>{
                 &fresh.ADOQ_Get_B, &fresh.ADOQ_t_fio, &fresh.ADO_SP_Sort, &fresh.ADOQ_estimation})
            QVERIFY(!ds->active());
    }

    void gradeRecordDeclaresItsFieldsInOrder()
    {
        const QStringList expected = {
            "id_group",      "id_student",  "id_examination", "id_estimation",
            "id_discipline", "id_semester", "id_teacher",     "p35",
            "p36",           "id_f_est",    "semestr",        "teacher",
            "f_est",         "exam",        "discipline",     "estimation",
            "dop",           "No",          "Group",          "s_fio",
            "ZEM_User",      "ZEM_Update",  "id_mark_mag"};
        QStringList names;
        QString kinds;
        const StoredProcedure& sp = dm_->ADO_SP_Sort;
        for (int i = 0; i < sp.fieldCount(); ++i) {
            names << sp.fieldAt(i).name();
            kinds += "DLC"[static_cast<int>(sp.fieldAt(i).kind())];
        }
        QCOMPARE(names, expected);
        QCOMPARE(kinds, QString("DDDDDDDDDDLLLLLLDCLLDDD"));
    }

    void gradeRecordShowsItsLookupsAndNumberOne()
    {
        openGradeRecord(1);
        StoredProcedure& sp = dm_->ADO_SP_Sort;
        QCOMPARE(sp.recordCount(), 1);
        QCOMPARE(sp.field("No").asInteger(), 1);
        const QStringList shown = {
            sp.field("semestr").asString(),    sp.field("teacher").asString(),
            sp.field("f_est").asString(),      sp.field("exam").asString(),
            sp.field("discipline").asString(), sp.field("Group").asString(),
            sp.field("s_fio").asString()};
        QCOMPARE(shown, (QStringList{"Весенний 2026", "Андреев П. К.", "Ведомость", "Экзамен",
                                     "Математический анализ", "ИВТ-21", "Петров Иван"}));
        QVERIFY(sp.field("estimation").isNull());
    }

    void reopeningKeepsTheLookupsOpen()
    {
        openGradeRecord(1);
        const quint64 before = dm_->ADOCon.statementCount();
        db_->run({"UPDATE t_fio SET t_fio = 'renamed' WHERE id_teacher = 1"});
        openGradeRecord(2);
        QCOMPARE(dm_->ADOCon.statementCount(), before + 1);
        QCOMPARE(dm_->ADO_SP_Sort.field("teacher").asString(), QString("Смирнова А. В."));
        QCOMPARE(dm_->ADO_SP_Sort.field("estimation").asString(), QString("зачтено"));
    }

    void aStartedInsertClosesTheGradeRecord()
    {
        openGradeRecord(1);
        dm_->ADO_SP_Sort.append();
        QVERIFY(!dm_->ADO_SP_Sort.active());
        QCOMPARE(db_->scalar("SELECT count(*) FROM mark_mag").toInt(), 2);
    }

    void postingWritesTheGradeRecord()
    {
        openGradeRecord(1);
        StoredProcedure& sp = dm_->ADO_SP_Sort;
        sp.edit();
        sp.field("id_estimation").setAsInteger(5);
        sp.field("p35").setAsString("1");
        sp.post();
        QCOMPARE(db_->scalar("SELECT id_estimation || '/' || p35 FROM mark_mag WHERE "
                             "id_mark_mag = 1")
                     .toString(),
                 QString("5/1"));
        QCOMPARE(sp.field("estimation").asString(), QString("отлично"));
    }

    void aResultWithoutADeclaredColumnFailsToOpen()
    {
        openOn(referenceTables() + gradeRecords(""));
        try {
            openGradeRecord(1);
            QFAIL("open did not fail");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.message(), QString("ADO_SP_Sort: поле «p35» не найдено. Обратитесь к "
                                          "администратору: структура базы "
                                          "данных не та, что ждёт программа."));
        }
        QVERIFY(!dm_->ADO_SP_Sort.active());
    }

    void anUnknownProcedureIsReported()
    {
        dm_->ADO_SP_Sort.setProcedureName("NO_SUCH_PROC;1");
        QVERIFY_THROWS_EXCEPTION(DatabaseError, openGradeRecord(1));
    }
};

QTEST_GUILESS_MAIN(TestDataModule)
#include "tst_datamodule.moc"
