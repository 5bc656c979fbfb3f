// The data module against a small database over each engine: the grade record with its
// lookups, its row number, and the discard of a started insert.
#include "TestEngine.h"
#include "data/DM.h"
#include "data/Error.h"

#include <QtTest>
#include <memory>

namespace {

// The ids here are the ones the two records in gradeRecords() point to, such as discipline 3,
// semester 4, group 6 and student 8. These statements declare no foreign keys, so an id changed in
// one place and not the other shows up as an empty lookup, not as a refused insert.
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

// The p35 definition is spliced in with its own trailing comma, so the CREATE TABLE stays valid
// when a caller leaves the column out. The inserts don't name p35 and work either way.
// AUTOINCREMENT numbers the records 1 and 2 in the order written, and the tests ask for them by
// those numbers.
QStringList gradeRecords(const QString& p35Column = "p35 VARCHAR(50),")
{
    return {
        "CREATE TABLE mark_mag (id_mark_mag INTEGER PRIMARY KEY AUTOINCREMENT, id_group INTEGER, "
        "id_student INTEGER, id_examination INTEGER, id_estimation INTEGER, "
        "id_discipline INTEGER, id_semester INTEGER, id_teacher INTEGER, id_f_est INTEGER, " +
            p35Column +
            " p36 DATETIME, dop FLOAT, ZEM_User VARCHAR(20), ZEM_Update DATE, "
            "zem_version INTEGER NOT NULL DEFAULT 0)",
        "INSERT INTO mark_mag (id_group, id_student, id_examination, id_estimation, "
        "id_discipline, id_semester, id_teacher, id_f_est) VALUES (6, 8, 1, NULL, 3, 4, 2, 1)",
        "INSERT INTO mark_mag (id_group, id_student, id_examination, id_estimation, "
        "id_discipline, id_semester, id_teacher, id_f_est) VALUES (6, 8, 2, 7, 3, 4, 1, 2)",
    };
}

// PostgreSQL's function for the grade record, which the other engines have of their own.
const QString kPostgresGradeRecord =
    "CREATE FUNCTION get_mark_mag(p_id_mark_mag integer DEFAULT NULL) RETURNS SETOF mark_mag "
    "LANGUAGE sql STABLE AS $$ SELECT * FROM mark_mag WHERE id_mark_mag = p_id_mark_mag $$";

} // namespace

class TestDataModule : public QObject {
    Q_OBJECT

public:
    explicit TestDataModule(TestEngine& engine)
        : engine_(engine)
    {
    }

private:
    // Held by reference, so the engine has to outlive this object.
    TestEngine& engine_;
    // Replaced together with the database. A pointer lets openOn() and cleanup() choose the moment
    // the connection inside it goes away.
    std::unique_ptr<TDM_PR> dm_;

    // Statements and checks on the test's database, from outside the data module.
    void run(const QStringList& statements) { engine_.run(statements); }
    QVariant scalar(const QString& sql) { return engine_.scalar(sql); }

    // A fresh database of these tables, the data module's connection open on it.
    void openOn(QStringList schema)
    {
        // The former data module goes before its database is replaced. This matters when a test
        // calls openOn() again after init() has already opened a connection.
        dm_.reset();
        // The function comes after the tables because it returns SETOF mark_mag, a type PostgreSQL
        // knows once that table exists.
        if (engine_.kind() == TestEngine::Kind::PostgreSql)
            schema << kPostgresGradeRecord;
        engine_.freshDatabase(schema);
        dm_ = std::make_unique<TDM_PR>();
        // A new data module has an empty connection string, so the address has to be set before
        // open().
        engine_.address(dm_->ADOCon);
        dm_->ADOCon.open();
    }

    // Closing first makes the new id take effect through a new run of the procedure. A
    // DatabaseError from open() passes through to the caller, which the tests of failed openings
    // rely on.
    void openGradeRecord(int id)
    {
        StoredProcedure& sp = dm_->ADO_SP_Sort;
        sp.close();
        sp.parameter("@id_mark_mag").value = id;
        sp.open();
    }

private slots:
    void initTestCase() { ZEM_SKIP_UNLESS_AVAILABLE(engine_); }
    void init() { openOn(referenceTables() + gradeRecords()); }
    void cleanup()
    {
        // The connection is closed before the database under it is discarded.
        dm_.reset();
        engine_.discardDatabase();
    }

    void nothingIsOpenAtLoad()
    {
        // A second data module beside dm_: DM_PR then points to the one created last.
        TDM_PR fresh;
        QCOMPARE(DM_PR, &fresh);
        QVERIFY(!fresh.ADOCon.isOpen());
        QVERIFY(fresh.ADOCon.connectionString().isEmpty());
        for (Dataset* ds : std::initializer_list<Dataset*>{
                 &fresh.ADOQ_Get_B, &fresh.ADOQ_t_fio, &fresh.ADO_SP_Sort, &fresh.ADOQ_estimation})
            QVERIFY(!ds->active());
    }

    // The fields are read without opening the dataset, so this checks the declarations alone and
    // not what the procedure returns.
    void gradeRecordDeclaresItsFieldsInOrder()
    {
        const QStringList expected = {
            "id_group",      "id_student",  "id_examination", "id_estimation",
            "id_discipline", "id_semester", "id_teacher",     "p35",
            "p36",           "id_f_est",    "semestr",        "teacher",
            "f_est",         "exam",        "discipline",     "estimation",
            "dop",           "No",          "Group",          "s_fio",
            "ZEM_User",      "ZEM_Update",  "id_mark_mag",    "zem_version"};
        QStringList names;
        QString kinds;
        const StoredProcedure& sp = dm_->ADO_SP_Sort;
        for (int i = 0; i < sp.fieldCount(); ++i) {
            names << sp.fieldAt(i).name();
            // The kind's number picks the letter: 0 gives D, 1 gives L, 2 gives C. Reordering the
            // enumeration would change the string without changing a field. "No", the eighteenth
            // name, matches the single C.
            kinds += "DLC"[static_cast<int>(sp.fieldAt(i).kind())];
        }
        QCOMPARE(names, expected);
        QCOMPARE(kinds, QString("DDDDDDDDDDLLLLLLDCLLDDDD"));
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
        // Record 1 has NULL in id_estimation, and a lookup through a null key shows null instead
        // of failing.
        QVERIFY(sp.field("estimation").isNull());
    }

    void reopeningKeepsTheLookupsOpen()
    {
        openGradeRecord(1);
        const quint64 before = dm_->ADOCon.statementCount();
        // Teacher 1 belongs to record 2, opened next, so a lookup table read again would show the
        // new name.
        run({"UPDATE t_fio SET t_fio = 'renamed' WHERE id_teacher = 1"});
        openGradeRecord(2);
        // The one statement is the procedure itself. The teacher's former name below confirms that
        // the lookup rows read at the first opening are still in use.
        QCOMPARE(dm_->ADOCon.statementCount(), before + 1);
        QCOMPARE(dm_->ADO_SP_Sort.field("teacher").asString(), QString("Смирнова А. В."));
        QCOMPARE(dm_->ADO_SP_Sort.field("estimation").asString(), QString("зачтено"));
    }

    void aStartedInsertClosesTheGradeRecord()
    {
        openGradeRecord(1);
        // append() returns with the dataset already closed, so code that follows it can't count on
        // a record to fill in.
        dm_->ADO_SP_Sort.append();
        QVERIFY(!dm_->ADO_SP_Sort.active());
        QCOMPARE(scalar("SELECT count(*) FROM mark_mag").toInt(), 2);
    }

    void postingWritesTheGradeRecord()
    {
        openGradeRecord(1);
        StoredProcedure& sp = dm_->ADO_SP_Sort;
        sp.edit();
        sp.field("id_estimation").setAsInteger(5);
        sp.field("p35").setAsString("1");
        sp.post();
        // Read from outside the data module, so the values are known to be in the table and not
        // just in the dataset.
        QCOMPARE(scalar("SELECT id_estimation || '/' || p35 FROM mark_mag WHERE "
                        "id_mark_mag = 1")
                     .toString(),
                 QString("5/1"));
        // The lookup follows the new key at once: 5 shows 'отлично' without reopening the record.
        QCOMPARE(sp.field("estimation").asString(), QString("отлично"));
    }

    void aResultWithoutADeclaredColumnFailsToOpen()
    {
        // Replaces the database init() made, with mark_mag now lacking p35 while the data module
        // still declares it.
        openOn(referenceTables() + gradeRecords(""));
        try {
            openGradeRecord(1);
            QFAIL("open did not fail");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.message(), QString("ADO_SP_Sort: поле «p35» не найдено. Обратитесь к "
                                          "администратору: структура базы "
                                          "данных не та, что ждёт программа."));
        }
        // A failed match of fields leaves the dataset closed, not half open.
        QVERIFY(!dm_->ADO_SP_Sort.active());
    }

    void anUnknownProcedureIsReported()
    {
        // Setting the name raises nothing; the failure comes with the opening. The next init()
        // builds a new data module, so the changed name doesn't reach other tests.
        dm_->ADO_SP_Sort.setProcedureName("NO_SUCH_PROC;1");
        QVERIFY_THROWS_EXCEPTION(DatabaseError, openGradeRecord(1));
    }
};

// The test object needs an engine in its constructor, which QTEST_MAIN could not give it, since
// that macro default-constructs the object.
ZEM_TEST_OVER_ENGINES_MAIN(TestDataModule)
#include "tst_datamodule.moc"
