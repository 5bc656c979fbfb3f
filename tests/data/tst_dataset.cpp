// The database layer over each engine: opening, fields, editing, lookups, calculated fields
// and events, against a fresh database per test.
#include "TestEngine.h"
#include "TestFolder.h"
#include "data/Connection.h"
#include "data/DataSource.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/ReadAhead.h"

#include <QSignalSpy>
#include <QtTest>
#include <memory>

namespace {

// Tests depend on details of these rows. The teachers are out of alphabetical order so that
// sorting has an effect. Grade 1 has values in its main columns and points to teacher 2, while
// grade 2 holds nulls. The CHECK gives a write that the server refuses on demand: the text
// 'refused' in p35.
const QStringList kSchema = {
    "CREATE TABLE teacher (id_teacher INTEGER PRIMARY KEY, t_fio VARCHAR(60))",
    "INSERT INTO teacher VALUES (1, 'Смирнова А. В.'), (2, 'Андреев П. К.'), (3, 'Белов И. С.')",
    "CREATE TABLE grade (id INTEGER PRIMARY KEY AUTOINCREMENT, id_teacher INTEGER, "
    "p35 VARCHAR(50), p36 DATETIME, dop FLOAT, changed DATE, version INTEGER NOT NULL DEFAULT 0, "
    "CHECK (p35 IS NULL OR p35 <> 'refused'))",
    "INSERT INTO grade (id_teacher, p35, p36, dop) VALUES (2, 'first', '2026-03-02 10:30:00', 1.5)",
    "INSERT INTO grade (id_teacher, p35, p36, dop) VALUES (NULL, NULL, NULL, NULL)",
};

} // namespace

// Lets a cause be a column of test data, which Qt Test keeps by meta-type. The macro has to stand
// outside the namespaces and before its first use.
Q_DECLARE_METATYPE(DatabaseError::Cause)

class TestDataset : public QObject {
    Q_OBJECT

public:
    explicit TestDataset(TestEngine& engine)
        : engine_(engine)
    {
    }

private:
    TestEngine& engine_;
    // The queries of a test are bound to this connection. They are local to the test function, so
    // they are gone before cleanup() resets it.
    std::unique_ptr<Connection> con_;

    // Statements and checks on the test's database, from outside the connection under test.
    void run(const QStringList& statements) { engine_.run(statements); }
    // Work sent through the engine this way does not add to con_->statementCount(), so a test may
    // change rows between two counts.
    QVariant scalar(const QString& sql) { return engine_.scalar(sql); }

    // The name "Q" is part of the expected texts: the dataset's own messages start with "Q: ".
    std::unique_ptr<Query> query(const QString& sql, const QList<Parameter>& params = {})
    {
        auto q = std::make_unique<Query>(*con_, "Q");
        q->setSql(sql, params);
        return q;
    }

    // The grade table with declared fields, as the data module declares its datasets.
    std::unique_ptr<Query> grades(Dataset* teachers = nullptr)
    {
        // The order makes grade 1 the current record after open(), which the tests edit without
        // moving. The result also carries columns not declared here, such as changed, and opening
        // accepts them.
        auto q = query("SELECT * FROM grade ORDER BY id");
        q->addDataField("id_teacher", FieldType::Integer);
        q->addDataField("p35", FieldType::Text, 50);
        q->addDataField("p36", FieldType::DateTime);
        // The lookup takes the record's id_teacher, finds the row with the same id_teacher in the
        // other dataset and shows its t_fio. The field refers to that dataset, so callers create
        // it before this query and it outlives the query.
        if (teachers)
            q->addLookupField("teacher", FieldType::Text, 60, "id_teacher", *teachers, "id_teacher",
                              "t_fio");
        q->addDataField("dop", FieldType::Float);
        // The server assigns the id, so code may read it but not set it.
        q->addDataField("id", FieldType::AutoIncrement).setReadOnly(true);
        // Without a table to update, edit() is refused, as editingErrors() shows.
        q->setUpdateTable("grade");
        return q;
    }

private slots:

    void initTestCase()
    {
        ZEM_SKIP_UNLESS_AVAILABLE(engine_);
        // The schema is handed over once; init() then asks for a fresh database without repeating
        // it.
        engine_.prepare(kSchema);
    }

    void init()
    {
        // Qt Test calls init() before each test function and each data row, so a row changed by
        // one case is back to its first state for the next.
        engine_.freshDatabase();
        con_ = engine_.connect();
    }
    void cleanup()
    {
        // The connection lets go of the database before it is discarded.
        con_.reset();
        engine_.discardDatabase();
    }

    void openHoldsWholeResultWithFirstRecordCurrent()
    {
        auto q = query("SELECT * FROM teacher ORDER BY id_teacher");
        q->open();
        QCOMPARE(q->recordCount(), 3);
        QCOMPARE(q->recNo(), 1);
        // Field names are found without regard to case: the column is t_fio.
        QCOMPARE(q->field("T_FIO").asString(), QString("Смирнова А. В."));
        // fieldAt() counts from 0, while recNo() counts records from 1.
        QCOMPARE(q->fieldAt(0).asInteger(), 1);
        q->next();
        QCOMPARE(q->fieldAt(1).asString(), QString("Андреев П. К."));
        // This query declares no fields, so they and their types come from the result.
        QCOMPARE(q->fieldAt(0).type(), FieldType::Integer);
    }

    void openFailsWithTheEngineText_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("message");
        // Each engine's own text.
        switch (engine_.kind()) {
        case TestEngine::Kind::SqlServer:
            QTest::newRow("missing table") << "SELECT * FROM nope"
                                           << "Invalid object name 'nope'.";
            QTest::newRow("syntax") << "SELEC 1"
                                    << "Incorrect syntax near 'SELEC'.";
            break;
        case TestEngine::Kind::PostgreSql:
            QTest::newRow("missing table") << "SELECT * FROM nope"
                                           << "relation \"nope\" does not exist";
            QTest::newRow("syntax") << "SELEC 1"
                                    << "syntax error at or near \"SELEC\"";
            break;
        case TestEngine::Kind::Sqlite:
            QTest::newRow("missing table") << "SELECT * FROM nope"
                                           << "no such table: nope";
            QTest::newRow("syntax") << "SELEC 1"
                                    << "syntax error";
            break;
        }
        // This text is the program's own and so is the same over each engine. The statement itself
        // is valid, and its condition matches no row, so nothing in the table changes.
        QTest::newRow("no result set") << "UPDATE grade SET dop = 1 WHERE 1 = 0"
                                       << "Q: запрос не вернул строк. Обратитесь к администратору.";
    }
    void openFailsWithTheEngineText()
    {
        QFETCH(QString, sql);
        QFETCH(QString, message);
        auto q = query(sql);
        try {
            q->open();
            QFAIL("open did not fail");
        } catch (const DatabaseError& e) {
            // Contained, not equal, so that other text around the engine's message does not
            // matter.
            QVERIFY2(e.message().contains(message), qPrintable(e.message()));
        }
        QVERIFY(!q->active());
    }

    void declaredFieldsMustMatchTheResult_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("message");
        // Just p35 is left out, so the message can name no other field.
        QTest::newRow("column missing")
            << "SELECT id, id_teacher, p36, dop FROM grade"
            << "Q: поле «p35» не найдено. Обратитесь к администратору: структура базы данных не "
               "та, что ждёт программа.";
        // The text column p35 returned under the name p36 meets a field declared as DateTime. The
        // name matches, and the type alone is wrong.
        QTest::newRow("another type")
            << "SELECT id, id_teacher, p35, p35 AS p36, dop FROM grade"
            << "Q: у поля «p36» другой тип: ожидался DateTime, в базе данных String. Обратитесь к "
               "администратору: структура базы данных не та, что ждёт программа.";
    }
    void declaredFieldsMustMatchTheResult()
    {
        QFETCH(QString, sql);
        QFETCH(QString, message);
        auto q = grades();
        // Replaces the statement and keeps the fields grades() declared, which sets the two
        // against each other.
        q->setSql(sql);
        try {
            q->open();
            QFAIL("open did not fail");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.message(), message);
        }
    }

    void valuesAndOldValuesThroughAnEdit()
    {
        auto q = grades();
        q->open();
        QCOMPARE(q->field("p36").asDateTime(), QDateTime(QDate(2026, 3, 2), QTime(10, 30)));
        QCOMPARE(q->field("dop").asFloat(), 1.5);
        q->edit();
        q->field("p35").setAsString("second");
        // Text is read day first, so this is 5 March. It has no time, and the value is stored as
        // midnight.
        q->field("p36").setAsString("05.03.2026");
        // During the edit the old value stays the one read from the database. After post() it
        // becomes the value just written, as checked further down.
        QCOMPARE(q->field("p35").oldValue().toString(), QString("first"));
        QCOMPARE(q->field("p35").asString(), QString("second"));
        // A date and time at midnight is shown as the date alone.
        QCOMPARE(q->field("p36").asString(), QString("05.03.2026"));
        q->post();
        QCOMPARE(q->field("p35").oldValue().toString(), QString("second"));
        QCOMPARE(scalar("SELECT p35 || '|' || p36 FROM grade WHERE id = 1").toString(),
                 QString("second|2026-03-05 00:00:00"));
    }

    void postWritesOnlyTheChangedColumns()
    {
        auto q = grades();
        q->open();
        // Another workstation changes a column that this one does not touch.
        run({"UPDATE grade SET dop = 9 WHERE id = 1"});
        q->edit();
        q->field("p35").setAsString("mine");
        q->post();
        // The dataset still holds 1.5 for dop, as read before the other change. An update of the
        // whole row would have put 1.5 back over the 9.
        QCOMPARE(scalar("SELECT dop FROM grade WHERE id = 1").toDouble(), 9.0);
        QCOMPARE(scalar("SELECT p35 FROM grade WHERE id = 1").toString(), QString("mine"));
    }

    void postWithoutChangesSendsNothing()
    {
        auto q = grades();
        q->open();
        const quint64 before = con_->statementCount();
        q->edit();
        // The assigned text equals the one read. Changes are found by comparing values, not by
        // noting that a field was set, so post() has nothing to send.
        q->field("p35").setAsString("first");
        q->post();
        QCOMPARE(con_->statementCount(), before);
    }

    // Also inside a transaction, where the update waits to travel with the commit: the
    // transaction fails with the same text and leaves nothing of its other writes.
    void postOfARowThatIsGoneFails_data()
    {
        QTest::addColumn<bool>("inTransaction");
        QTest::newRow("by itself") << false;
        QTest::newRow("in a transaction with another write") << true;
    }
    // The row is deleted after the dataset has read it, so the edit starts normally and the loss
    // is noticed at the write.
    void postOfARowThatIsGoneFails()
    {
        QFETCH(bool, inTransaction);
        auto q = grades();
        q->open();
        run({"DELETE FROM grade WHERE id = 1"});
        q->edit();
        q->field("p35").setAsString("lost");
        // Stays empty if nothing is thrown, and the check of its beginning then fails. This covers
        // both ways of posting without a QFAIL, which inside the lambda would leave just the
        // lambda.
        QString shown;
        try {
            if (!inTransaction) {
                q->post();
            } else {
                con_->transaction([&] {
                    // An insert that succeeds before the failing post. The count of 3 teachers
                    // below shows that it was rolled back with the transaction.
                    auto note = query("INSERT INTO teacher VALUES (4, 'Новикова Е. Д.')");
                    note->execWrite();
                    q->post();
                });
            }
        } catch (const DatabaseError& e) {
            shown = e.message();
        }
        QVERIFY2(shown.startsWith("Запись не найдена для обновления"), qPrintable(shown));
        QCOMPARE(scalar("SELECT count(*) FROM teacher").toInt(), 3);
        if (!inTransaction)
            QCOMPARE(q->state(), DatasetState::Edit);
    }

    // The grade table saved by its key and the row's version, as the desk saves the grade
    // record; here the test changes the version where the server would.
    std::unique_ptr<Query> versionedGrades()
    {
        // The version is declared as a field so that the value read is at hand when the row is
        // written. It is read-only because a post must not set it.
        auto q = grades();
        q->addDataField("version", FieldType::Integer).setReadOnly(true);
        q->setUpdateTable("grade", {}, "version");
        return q;
    }
    // Gives the failure back as a value. A post that went through is reported as an error with an
    // empty message, so test the message before drawing anything from the cause.
    static DatabaseError postFailure(Dataset& dataset)
    {
        try {
            dataset.post();
        } catch (const DatabaseError& e) {
            return e;
        }
        return DatabaseError(QString());
    }

    // Another workstation's save since the reading leaves no row to write: nothing is written
    // and the failure is told apart from others; without it the post goes through.
    void aPostFindsItsRowByTheVersionRead_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("written");
        QTest::newRow("nobody changed the row") << QString() << true;
        // Both rows expecting a refusal raise the version from 0 to 1. A still holds 0, so its
        // update finds no row with that id and version.
        QTest::newRow("another wrote the column A writes")
            << "UPDATE grade SET p35 = 'B', version = version + 1 WHERE id = 1" << false;
        // By changed columns alone the two saves would not collide, since A writes p35 and the
        // other dop. The version makes it a refusal all the same.
        QTest::newRow("another wrote only a column A leaves")
            << "UPDATE grade SET dop = 9, version = version + 1 WHERE id = 1" << false;
        // The version is kept by row: a change to grade 2 does not hinder writing grade 1.
        QTest::newRow("another row changed") << "UPDATE grade SET p35 = 'B', version = "
                                                "version + 1 WHERE id = 2"
                                             << true;
    }
    void aPostFindsItsRowByTheVersionRead()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, written);
        auto a = versionedGrades();
        a->open();
        a->edit();
        a->field("p35").setAsString("A");
        // The other save comes after A has read the row and typed its text, the moment the version
        // is meant to catch.
        if (!meanwhile.isEmpty())
            run({meanwhile});
        const DatabaseError failure = postFailure(*a);
        if (written) {
            QCOMPARE(failure.message(), QString());
            QCOMPARE(scalar("SELECT p35 FROM grade WHERE id = 1").toString(), QString("A"));
        } else {
            QCOMPARE(failure.cause(), DatabaseError::Cause::NoRowToWrite);
            QCOMPARE(failure.message(), Dataset::kRecordChangedText);
            // The edit stays open, so what the user typed is still in the fields after the
            // refusal.
            QCOMPARE(a->state(), DatasetState::Edit);
            QVERIFY(scalar("SELECT p35 FROM grade WHERE id = 1").toString() != "A");
        }
    }

    // After a post the server's version of the row is unknown until the record is read again:
    // a second post is refused before it writes, a reading makes it possible again; a post
    // whose transaction rolled back keeps the version read.
    void aPostedRecordIsWrittenAgainOnlyAsReadAgain()
    {
        auto q = versionedGrades();
        q->open();
        q->edit();
        q->field("p35").setAsString("one");
        q->post();
        // Plays the server's part: the posted row now has version 1, while the dataset last read
        // 0.
        run({"UPDATE grade SET version = version + 1 WHERE id = 1"});
        q->edit();
        q->field("p35").setAsString("two");
        const DatabaseError failure = postFailure(*q);
        QVERIFY2(failure.message().contains("Откройте запись заново"),
                 qPrintable(failure.message()));
        // The cause is Other and not NoRowToWrite, because this refusal comes from the dataset
        // before an update is sent. Code that tells the two apart by cause depends on it.
        QCOMPARE(failure.cause(), DatabaseError::Cause::Other);
        QCOMPARE(scalar("SELECT p35 FROM grade WHERE id = 1").toString(), QString("one"));
        q->cancel();

        // Reading the row again brings in version 1, and from here a post is possible.
        q->close();
        q->open();
        q->edit();
        q->field("p35").setAsString("three");
        // The desk's save: the post and a write after it in one transaction, which fails.
        const Dataset::PendingEdit edit = q->pendingEdit();
        // The pending edit is taken before the transaction starts, because post() ends the edit
        // even if the transaction later fails.
        try {
            con_->transaction([&] {
                q->post();
                // Teacher 1 exists already, so this fails after the post has been made and takes
                // that post back with it.
                query("INSERT INTO teacher VALUES (1, 'Смирнова А. В.')")->execWrite();
            });
            QFAIL("the duplicate teacher was written");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), DatabaseError::Cause::DuplicateKey);
        }
        QCOMPARE(scalar("SELECT p35 FROM grade WHERE id = 1").toString(), QString("one"));
        // Puts back the text 'three' together with the version it was read with. The rollback left
        // the row at that version, so the second attempt finds it.
        q->resumeEdit(edit);
        QCOMPARE(postFailure(*q).message(), QString());
        QCOMPARE(scalar("SELECT p35 FROM grade WHERE id = 1").toString(), QString("three"));
    }

    void nullAndEmptyTextAreDifferentValues()
    {
        auto q = grades();
        q->open();
        q->next();
        QVERIFY(q->field("p35").isNull());
        q->edit();
        // In Qt, QString("") is empty but not null, while QString() is null. The first is stored
        // as a text of no length and clear() stores NULL; code that mixes them up changes what the
        // database holds.
        q->field("p35").setValue(QString(""));
        q->post();
        QCOMPARE(scalar("SELECT p35 IS NULL FROM grade WHERE id = 2").toInt(), 0);
        q->edit();
        q->field("p35").clear();
        q->post();
        QCOMPARE(scalar("SELECT p35 IS NULL FROM grade WHERE id = 2").toInt(), 1);
    }

    void appendReadsBackTheIdentity()
    {
        auto q = grades();
        q->open();
        q->append();
        // A record not yet posted has no number, so recNo() gives -1. rowCount() already includes
        // it and gives 3 for two stored records.
        QCOMPARE(q->recNo(), -1);
        QCOMPARE(q->rowCount(), 3);
        q->field("p35").setAsString("new");
        q->post();
        QCOMPARE(q->recordCount(), 3);
        QCOMPARE(q->recNo(), 3);
        // The id was not set here: the table assigned 3 after 1 and 2, and post() brought it back
        // into the field.
        QCOMPARE(q->field("id").asInteger(), 3);
        QCOMPARE(scalar("SELECT p35 FROM grade WHERE id = 3").toString(), QString("new"));
    }

    void refusedPostRaisesThroughOnPostErrorAndKeepsTheEdit()
    {
        auto q = grades();
        q->open();
        QString seen;
        // The handler sees the failure first and does not swallow it: the same error is then
        // thrown to the caller of post().
        q->OnPostError = [&](Dataset&, const DatabaseError& e) { seen = e.message(); };
        q->edit();
        q->field("p35").setAsString("refused");
        try {
            q->post();
            QFAIL("post did not fail");
        } catch (const DatabaseError& e) {
            const char* refusal = engine_.kind() == TestEngine::Kind::PostgreSql
                                      ? "violates check constraint"
                                      : "CHECK constraint failed";
            QVERIFY2(e.message().contains(refusal), qPrintable(e.message()));
            QCOMPARE(seen, e.message());
        }
        // The dataset stays in edit with the refused text, so the user can correct it and post
        // again.
        QCOMPARE(q->state(), DatasetState::Edit);
        QCOMPARE(q->field("p35").asString(), QString("refused"));
    }

    void editingErrors_data()
    {
        // The numbers select the cases of the switch in editingErrors(), so a new row needs a case
        // of the same number.
        QTest::addColumn<int>("what");
        QTest::newRow("set outside an edit") << 0;
        QTest::newRow("set a read-only field") << 1;
        QTest::newRow("edit a dataset without base table") << 2;
        QTest::newRow("integer from letters") << 3;
        QTest::newRow("date that is no date") << 4;
    }
    void editingErrors()
    {
        QFETCH(int, what);
        auto q = grades();
        q->open();
        // Set by the handler that case 2 passes on to its own query; the other cases don't look at
        // it.
        bool editErrorSeen = false;
        q->OnEditError = [&](Dataset&, const DatabaseError&) { editErrorSeen = true; };
        switch (what) {
        case 0:
            QVERIFY_THROWS_EXCEPTION(DatabaseError, q->field("p35").setAsString("x"));
            break;
        case 1:
            q->edit();
            QVERIFY_THROWS_EXCEPTION(DatabaseError, q->field("id").setAsInteger(7));
            break;
        case 2: {
            // No setUpdateTable() here, so there is nowhere to write. edit() then reports to
            // OnEditError and throws as well.
            auto plain = query("SELECT * FROM grade");
            plain->OnEditError = q->OnEditError;
            plain->open();
            QVERIFY_THROWS_EXCEPTION(DatabaseError, plain->edit());
            QVERIFY(editErrorSeen);
            break;
        }
        case 3:
            q->edit();
            QVERIFY_THROWS_EXCEPTION(DatabaseError, q->field("id_teacher").setAsString("abc"));
            break;
        case 4:
            q->edit();
            QVERIFY_THROWS_EXCEPTION(DatabaseError, q->field("p36").setAsString("31.02.2026"));
            // The refused text leaves the field as it was and does not clear it.
            QCOMPARE(q->field("p36").asDateTime(), QDateTime(QDate(2026, 3, 2), QTime(10, 30)));
            break;
        }
    }

    void lookupShowsAndSetsTheKey()
    {
        auto teachers = query("SELECT * FROM teacher");
        auto q = grades(teachers.get());
        q->open();
        // Nobody opened this dataset directly: opening the one that looks into it did.
        QVERIFY(teachers->active());
        QCOMPARE(q->field("teacher").asString(), QString("Андреев П. К."));
        q->edit();
        // Setting a lookup field works backwards. The name is searched among the teachers and its
        // key, 3, goes into id_teacher. A name that isn't found is an error, and a null text sets
        // the key to null.
        q->field("teacher").setValue(QString("Белов И. С."));
        QCOMPARE(q->field("id_teacher").asInteger(), 3);
        QVERIFY_THROWS_EXCEPTION(DatabaseError, q->field("teacher").setValue(QString("Никто")));
        q->field("teacher").setValue(QString());
        QVERIFY(q->field("id_teacher").isNull());
        // Leaving a record in edit posts it. The next record is grade 2, whose id_teacher is null,
        // and so is its lookup.
        q->next(); // posts
        QVERIFY(q->field("teacher").isNull());
    }

    void masterOpensItsLookupDatasetsOnce()
    {
        auto teachers = query("SELECT * FROM teacher");
        auto q = grades(teachers.get());
        q->open();
        // Taken after both datasets have been read, so the count from here on shows what a second
        // opening costs.
        const quint64 afterFirst = con_->statementCount();
        run({"UPDATE teacher SET t_fio = 'renamed' WHERE id_teacher = 2"});
        q->close();
        q->open();
        // The master is read again and the teachers are not: closing the master leaves its lookup
        // dataset open. The price is that the renamed teacher still appears under the former name.
        QCOMPARE(con_->statementCount(), afterFirst + 1);
        QCOMPARE(q->field("teacher").asString(), QString("Андреев П. К."));
    }

    void calculatedFieldsSeeTheRecordNumber()
    {
        auto q = grades();
        q->addCalculatedField("No", FieldType::Integer);
        QList<int> seen;
        q->OnCalcFields = [&](Dataset& ds) {
            seen << ds.recNo();
            // The number is negative for a record being inserted, hence std::abs: -1 shows as 1.
            ds.field("No").setAsInteger(std::abs(ds.recNo()));
        };
        q->open();
        QCOMPARE(q->field("No").asInteger(), 1);
        // valueAt() counts records from 1 and works out the second one's fields without making it
        // current.
        QCOMPARE(q->valueAt(2, q->field("No")).toInt(), 2);
        q->append();
        QCOMPARE(q->field("No").asInteger(), 1);
        // The handler ran once for each of these records, although "No" is read after both open()
        // and append(). Outside the handler a calculated field can't be set, as the next check
        // shows.
        QCOMPARE(seen, (QList<int>{1, 2, -1}));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, q->field("No").setAsInteger(5));
    }

    void handlersCanBeReplacedAndRestored()
    {
        auto q = grades();
        QStringList calls;
        q->BeforePost = [&](Dataset&) { calls << "own before"; };
        q->AfterPost = [&](Dataset&) { calls << "own after"; };
        // Someone else takes the events over, calls the former handlers, and gives them back.
        const DatasetEvent formerBefore = q->BeforePost;
        const DatasetEvent formerAfter = q->AfterPost;
        q->BeforePost = [&](Dataset& ds) {
            calls << "watcher before";
            formerBefore(ds);
        };
        q->AfterPost = [&](Dataset& ds) {
            calls << "watcher after";
            formerAfter(ds);
        };
        q->open();
        // Nothing is changed in this edit, yet both events run. Handlers can't take BeforePost as
        // a sign that a statement will be sent.
        q->edit();
        q->post();
        q->BeforePost = formerBefore;
        q->AfterPost = formerAfter;
        q->edit();
        q->post();
        QCOMPARE(calls, (QStringList{"watcher before", "own before", "watcher after", "own after",
                                     "own before", "own after"}));
    }

    void afterInsertHandlerMayCloseTheDataset()
    {
        auto q = grades();
        // Declared after the query it watches, so it is destroyed first.
        DataSource source;
        source.setDataSet(q.get());
        QSignalSpy changes(&source, &DataSource::dataSetChanged);
        // The new record is dropped before closing, so it isn't written. The handler runs inside
        // append(), which has to come back in order with the dataset closed under it.
        q->AfterInsert = [](Dataset& ds) {
            ds.cancel();
            ds.close();
        };
        q->open();
        q->append();
        QVERIFY(!q->active());
        // A lower bound, so a further notice during open, insert or close does not break the test.
        QVERIFY(changes.count() >= 2);
        QCOMPARE(scalar("SELECT count(*) FROM grade").toInt(), 2);
    }

    void sortOrdersTextsAlphabetically()
    {
        auto q = query("SELECT * FROM teacher");
        q->open();
        q->sortBy("t_fio");
        QStringList names;
        // The loop starts with first() so that it doesn't depend on which record is current after
        // sorting.
        for (q->first(); !q->eof(); q->next())
            names << q->field("t_fio").asString();
        QCOMPARE(names, (QStringList{"Андреев П. К.", "Белов И. С.", "Смирнова А. В."}));
        // Teacher 1 comes third after sorting, and locate() answers 2: it counts from 0, unlike
        // recNo().
        QCOMPARE(q->locate("id_teacher", 1), 2);
    }

    void parametersAreBoundNotSpliced()
    {
        // In the SQL literal the quote is doubled, while the parameter below carries the plain
        // text. A match shows that both are the same value.
        run({"INSERT INTO teacher VALUES (4, 'O''Brien; DROP TABLE grade')"});
        auto q = query("SELECT id_teacher FROM teacher WHERE t_fio = ?",
                       {Parameter::text("O'Brien; DROP TABLE grade")});
        q->open();
        QCOMPARE(q->field("id_teacher").asInteger(), 4);
        // An ordinary comparison with NULL is true for no row, so each engine's null-safe form is
        // used. The count on grade finds its one row without a teacher, and also shows that the
        // table is still there.
        const QString nullSafeEqual =
            engine_.kind() == TestEngine::Kind::PostgreSql ? "IS NOT DISTINCT FROM" : "IS";
        auto typedNull =
            query("SELECT count(*) AS n FROM grade WHERE id_teacher " + nullSafeEqual + " ?",
                  {Parameter::null(FieldType::Integer)});
        typedNull->open();
        QCOMPARE(typedNull->field("n").asInteger(), 1);
    }

    // A refusal by a key already holding the value is told from every other refusal: the
    // registration of a sheet acts on it.
    void aRefusalByAKeyIsToldFromOtherRefusals_data()
    {
        QTest::addColumn<QString>("insert");
        QTest::addColumn<DatabaseError::Cause>("cause");
        // The name is new, so the primary key alone can refuse this row. In the next row it is the
        // other way round: id 9 is free and the name is taken.
        QTest::newRow("primary key") << "INSERT INTO teacher VALUES (1, 'Новиков Е. Д.')"
                                     << DatabaseError::Cause::DuplicateKey;
        QTest::newRow("unique index") << "INSERT INTO teacher VALUES (9, 'Белов И. С.')"
                                      << DatabaseError::Cause::DuplicateKey;
        QTest::newRow("check") << "INSERT INTO grade (p35) VALUES ('refused')"
                               << DatabaseError::Cause::Other;
        // The table named is created by the test body, not by kSchema.
        QTest::newRow("null into a column that takes none")
            << "INSERT INTO named VALUES (NULL)" << DatabaseError::Cause::Other;
        QTest::newRow("no such table")
            << "INSERT INTO nobody VALUES (1)" << DatabaseError::Cause::Other;
    }
    void aRefusalByAKeyIsToldFromOtherRefusals()
    {
        QFETCH(QString, insert);
        QFETCH(DatabaseError::Cause, cause);
        // Created before the refused statement is sent. The unique index can be built because the
        // names in kSchema differ.
        run({"CREATE TABLE named (t_fio VARCHAR(60) NOT NULL)",
             "CREATE UNIQUE INDEX teacher_name ON teacher (t_fio)"});
        try {
            // Sent on the connection itself, so the cause is told without a dataset taking part.
            con_->execute(insert);
            QFAIL("the refused statement went through");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.cause(), cause);
        }
    }

    void sessionDateOrderAndDayDifference_data()
    {
        QTest::addColumn<bool>("dayMonthYear");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("days");
        // Month first, these are 3 and 4 February, one day apart. Read day first, they would be 2
        // March and 2 April, 31 days apart, so the result tells which order was used.
        QTest::newRow("month first until told") << false << "02.03.2026"
                                                << "02.04.2026" << 1;
        QTest::newRow("day first after dmy") << true << "02.03.2026"
                                             << "05.03.2026" << 3;
        // February 2026 has 28 days, so the day after the 28th is 1 March.
        QTest::newRow("across a month end") << true << "28.02.2026"
                                            << "01.03.2026" << 1;
        QTest::newRow("iso text in any order") << true << "2026-03-02"
                                               << "2026-03-08" << 6;
    }
    void sessionDateOrderAndDayDifference()
    {
        QFETCH(bool, dayMonthYear);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, days);
        const Engine& engine = con_->engine();
        // The order belongs to the session and has to be set before the query runs. init() makes a
        // new connection for the next data row, so the setting doesn't carry over.
        if (dayMonthYear)
            con_->setDateFormatDmy();
        auto q = query("SELECT " + engine.dayDifference("?", "?") + " AS diffdate",
                       {Parameter::text(from), Parameter::text(to)});
        q->open();
        QCOMPARE(q->field("diffdate").asInteger(), days);
    }

    // A large result: opening reads its first records only; the rest comes when needed.
    void aLargeResultIsReadWhenNeeded()
    {
        QStringList rows = {"CREATE TABLE big (id INTEGER PRIMARY KEY, name VARCHAR(20))"};
        // The names run against the ids: record 1 is 'name 500' and record 500 is 'name 1'. This
        // makes a record taken from the wrong end visible.
        for (int i = 1; i <= 500; ++i)
            rows << QString("INSERT INTO big VALUES (%1, 'name %2')").arg(i).arg(501 - i);
        run(rows);
        auto big = query("SELECT * FROM big ORDER BY id");
        const quint64 before = con_->statementCount();
        big->open();
        QCOMPARE(con_->statementCount(), before + 1);
        QCOMPARE(big->field("id").asInteger(), 1);
        // The records read at opening are enough to answer this, so it costs no statement.
        QVERIFY(!big->isEmpty());
        QCOMPARE(con_->statementCount(), before + 1);
        // The number of records requires the rest, which arrives with one more statement. Moving
        // to record 500 then works from memory.
        QCOMPARE(big->recordCount(), 500);
        QCOMPARE(con_->statementCount(), before + 2);
        big->moveTo(500);
        QCOMPARE(big->field("name").asString(), QString("name 1"));
        QCOMPARE(con_->statementCount(), before + 2);
    }

    // Reads sent together: each dataset opens with its own result, in the caller's order; a
    // refused one fails where it is opened, after the ones before it, and the connection goes
    // on. A result cut to its first rows reads its rest when it is needed.
    void readsSentTogetherOpenInTurn_data()
    {
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("refused");
        QTest::newRow("every read answered")
            << "SELECT * FROM teacher WHERE id_teacher = 2" << false;
        QTest::newRow("the second refused") << "SELECT * FROM no_such_table" << true;
    }
    void readsSentTogetherOpenInTurn()
    {
        QFETCH(QString, second);
        QFETCH(bool, refused);
        QStringList rows = {"CREATE TABLE big (id INTEGER PRIMARY KEY, name VARCHAR(20))"};
        for (int i = 1; i <= 500; ++i)
            rows << QString("INSERT INTO big VALUES (%1, 'name %1')").arg(i);
        run(rows);
        auto first = query("SELECT * FROM teacher WHERE id_teacher = ?", {Parameter::integer(1)});
        auto middle = query(second);
        auto big = query("SELECT * FROM big");
        // The reads are first added, then fetched together, then opened. Opening follows the order
        // in which they were added.
        ReadAhead together(*con_);
        together.add(*first);
        together.add(*middle);
        // The second argument limits how many rows are taken ahead. The count of 500 below shows
        // that a limited dataset still completes itself.
        together.add(*big, Dataset::kFirstRecords + 1);
        // A refused read does not throw here. Its error is kept until that dataset is opened.
        together.fetch();

        together.open(*first);
        QCOMPARE(first->field("t_fio").asString(), QString("Смирнова А. В."));
        if (refused) {
            QVERIFY_THROWS_EXCEPTION(DatabaseError, together.open(*middle));
            QVERIFY(!middle->active());
        } else {
            together.open(*middle);
            QCOMPARE(middle->field("t_fio").asString(), QString("Андреев П. К."));
            together.open(*big);
            QCOMPARE(big->recordCount(), 500);
        }
        // An ordinary query on the same connection. In the refused case it runs even though the
        // third read was not opened.
        auto after = query("SELECT count(*) AS n FROM teacher");
        after->open();
        QCOMPARE(after->field("n").asInteger(), 3);
    }

    void aLookupIntoALargeResultAsksForItsKey()
    {
        QStringList rows = {"CREATE TABLE big (id INTEGER PRIMARY KEY, name VARCHAR(20))"};
        for (int i = 1; i <= 500; ++i)
            rows << QString("INSERT INTO big VALUES (%1, 'name %1')").arg(i);
        run(rows);
        auto big = query("SELECT * FROM big");
        big->open();
        const quint64 before = con_->statementCount();
        // Record 7 is among those read at opening, so no statement is needed.
        QCOMPARE(big->lookup("id", 7, "name").toString(), QString("name 7"));
        QCOMPARE(con_->statementCount(), before);
        QCOMPARE(big->lookup("id", 400, "name").toString(), QString("name 400"));
        // Answers are remembered, the absence of a row included: four lookups with two different
        // keys cost two statements.
        QCOMPARE(big->lookup("id", 400, "name").toString(), QString("name 400"));
        QVERIFY(big->lookup("id", 9999, "name").isNull());
        QVERIFY(big->lookup("id", 9999, "name").isNull());
        QCOMPARE(con_->statementCount(), before + 2);
        // Sorting needs every record; lookups then use them.
        big->sortBy("name");
        // Key 401 hasn't been asked for before, so its answer comes from the records themselves.
        // The one added statement is the reading that sorting required.
        QCOMPARE(big->lookup("id", 401, "name").toString(), QString("name 401"));
        QCOMPARE(con_->statementCount(), before + 3);
        QCOMPARE(big->recordCount(), 500);
    }

    void appendingToALargeResultKeepsEveryRecord()
    {
        QStringList rows = {"CREATE TABLE big (id INTEGER PRIMARY KEY, name VARCHAR(20))"};
        for (int i = 1; i <= 100; ++i)
            rows << QString("INSERT INTO big VALUES (%1, 'n')").arg(i);
        run(rows);
        auto big = query("SELECT * FROM big ORDER BY id");
        // The key is named explicitly, and the test sets the id itself because this table does not
        // number its rows.
        big->setUpdateTable("big", {"id"});
        big->open();
        big->append();
        big->field("id").setAsInteger(101);
        big->post();
        // The new record has to follow the 100 stored ones. A rest of the result read after the
        // insert would bring row 101 a second time and give 102.
        QCOMPARE(big->recordCount(), 101);
        QCOMPARE(big->recNo(), 101);
        QCOMPARE(big->field("id").asInteger(), 101);
    }

    // The embedded engine's own files, whatever engine the body runs over.
    void openOfAMissingEmbeddedDatabaseFails()
    {
        const TestFolder folder;
        Connection other;
        // The catalog name is a bare file name, looked up in this folder.
        other.setFileFolder(folder.path());
        other.setConnectionString("Data Source=(embedded);Initial Catalog=absent.db");
        try {
            other.open();
            QFAIL("open did not fail");
        } catch (const DatabaseError& e) {
            // The clerk reads which file is missing, in the platform's form, and what to do.
            QCOMPARE(e.message(),
                     QString("Файл базы данных «%1» не найден. Проверьте имя базы данных в файле "
                             "настроек или верните файл на место из резервной копии; если не "
                             "выходит, обратитесь к администратору.")
                         .arg(QDir::toNativeSeparators(folder.path() + "/absent.db")));
        }
        QVERIFY(!other.isOpen());
        // A failed opening leaves no file behind. If it did, the next attempt would find one and
        // stop reporting it as missing.
        QVERIFY(!QFile::exists(folder.path() + "/absent.db"));
    }

    void openOfAFileThatIsNoDatabaseFails()
    {
        const TestFolder folder;
        QFile junk(folder.path() + "/junk.db");
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // Bytes that don't form a database header. The failure has to come from open() itself and
        // not from the first query.
        junk.write(QByteArray(4096, 'x'));
        // Closed so that the bytes are written out before the connection reads the file.
        junk.close();
        Connection other;
        other.setFileFolder(folder.path());
        other.setConnectionString("Data Source=(embedded);Initial Catalog=junk.db");
        QVERIFY_THROWS_EXCEPTION(DatabaseError, other.open());
        QVERIFY(!other.isOpen());
    }
};

// As the test class is declared in a .cpp file, its moc output is included below; without it the
// Q_OBJECT members would be undefined at link time.
ZEM_TEST_OVER_ENGINES_MAIN(TestDataset)
#include "tst_dataset.moc"
