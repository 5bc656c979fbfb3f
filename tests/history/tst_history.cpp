// The change history: which saves are described and how, and the audit rows that reach
// ZEM_LOG, on the embedded engine.
#include "DeskDatabase.h"
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/DM.h"
#include "data/Error.h"
#include "history/AuditLog.h"
#include "history/log_u.h"
#include "platform/Workstation.h"

#include <QtTest>
#include <memory>

namespace {

// Record 1 has a value in every column and record 2 nothing but its key, so a change can start
// from a value or from NULL. Record 3 carries the text <new> inside its stored name, which shows
// in what order the template's placeholders are filled.
const QStringList kRecords = {
    "CREATE TABLE rec (id INTEGER PRIMARY KEY, name VARCHAR(50), mark INTEGER, score FLOAT, "
    "passed DATETIME)",
    "INSERT INTO rec VALUES (1, 'ivanov', 4, 1.5, '2026-03-02 10:30:00')",
    "INSERT INTO rec VALUES (2, NULL, NULL, NULL, NULL)",
    "INSERT INTO rec VALUES (3, 'x <new> y', 1, 0, NULL)",
};

} // namespace

class TestHistory : public QObject {
    Q_OBJECT

private:
    // The four depend on each other in this order: the connection opens the file, the query runs
    // on the connection, the recorder is attached to the query. Whatever releases them has to go
    // backwards.
    std::unique_ptr<SqliteFile> db_;
    std::unique_ptr<Connection> con_;
    std::unique_ptr<Query> records_;
    std::unique_ptr<TADOUpdateHistoryExec> recorder_;
    // Descriptions in the order OnFieldChange received them. One test object serves all the test
    // functions, so init() has to empty this list and the counter below.
    QStringList described_;
    int executions_ = 0;

    // The ids run 1, 2, 3 without a gap and the query sorts by id, so one number names a record by
    // key and by position. A new row in kRecords must keep that for the tests to edit the record
    // they mean.
    void edit(int id)
    {
        records_->moveTo(id);
        records_->edit();
    }

private slots:
    // QtTest calls this before each test function and before each row of its data, so every case
    // starts from the same three records and an attached recorder.
    void init()
    {
        db_ = std::make_unique<SqliteFile>(kRecords);
        con_ = std::make_unique<Connection>();
        con_->setFileFolder(db_->folder());
        con_->setConnectionString(db_->connectionString());
        con_->open();
        records_ = std::make_unique<Query>(*con_, "records");
        records_->setSql("SELECT * FROM rec ORDER BY id");
        records_->addDataField("id", FieldType::Integer);
        records_->addDataField("name", FieldType::Text, 50);
        // A field without a column in the table, placed between the data fields. No expected
        // description names it, and the order of the descriptions has to hold in spite of it.
        records_->addCalculatedField("shown", FieldType::Text);
        records_->addDataField("mark", FieldType::Integer);
        records_->addDataField("score", FieldType::Float);
        records_->addDataField("passed", FieldType::DateTime);
        records_->setUpdateTable("rec", {"id"});
        records_->OnCalcFields = [](Dataset& ds) { ds.field("shown").setAsString("calc"); };
        records_->open();

        described_.clear();
        executions_ = 0;
        recorder_ = std::make_unique<TADOUpdateHistoryExec>();
        recorder_->Template = "<?>: <old> -> <new>";
        // Takes the place of the audit writer: it keeps the text and adds one row to pending for
        // it, so that OnExecute can compare the two counts.
        recorder_->OnFieldChange = [this](const QString& d, Dataset&, const QString& table,
                                          const QString& key, PendingAuditRows& pending) {
            described_ << d;
            pending.push_back({table, key, d, {}, {}});
        };
        // pending holds the rows of one save, so a test that saves twice must clear described_ in
        // between. A failed comparison returns from the lambda, before the execution is counted.
        recorder_->OnExecute = [this](PendingAuditRows& pending) {
            QCOMPARE(int(pending.size()), described_.size());
            ++executions_;
        };
        recorder_->Attach(*records_, "rec", "id");
    }
    void cleanup()
    {
        // The recorder goes first, while the query it is attached to still exists.
        recorder_.reset();
        records_.reset();
        con_.reset();
        db_.reset();
    }

    void describesWhatASaveChanges_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QStringList>("descriptions");
        // Writing the value the field already has yields no description, and then OnExecute is not
        // called either.
        QTest::newRow("nothing changed") << 1 << "name" << QVariant("ivanov") << QStringList{};
        QTest::newRow("letter case")
            << 1 << "name" << QVariant("Ivanov") << QStringList{"name: ivanov -> Ivanov"};
        // The stored name is NULL and the new one an empty text. Both are written as NULL, yet the
        // save counts as a change and is described once.
        QTest::newRow("null to empty text")
            << 2 << "name" << QVariant(QString("")) << QStringList{"name: NULL -> NULL"};
        QTest::newRow("a number") << 1 << "mark" << QVariant(5) << QStringList{"mark: 4 -> 5"};
        QTest::newRow("a number to null")
            << 1 << "mark" << QVariant() << QStringList{"mark: 4 -> NULL"};
        QTest::newRow("a float") << 1 << "score" << QVariant(2.25)
                                 << QStringList{"score: 1.5 -> 2.25"};
        // The value goes from 10:30 to 15:00 of the same day. A description gives the date alone,
        // so both sides read alike although the change is recorded.
        QTest::newRow("time of day only")
            << 1 << "passed" << QVariant(QDateTime(QDate(2026, 3, 2), QTime(15, 0)))
            << QStringList{"passed: 02.03.2026 -> 02.03.2026"};
        QTest::newRow("the key") << 1 << "id" << QVariant(9) << QStringList{"id: 1 -> 9"};
        // <old> is filled before <new>, so the <new> inside the old value is filled as well: "x
        // <new> y" becomes "x z y".
        QTest::newRow("old value holding <new>")
            << 3 << "name" << QVariant("z") << QStringList{"name: x z y -> z"};
    }
    void describesWhatASaveChanges()
    {
        QFETCH(int, id);
        QFETCH(QString, field);
        QFETCH(QVariant, value);
        QFETCH(QStringList, descriptions);
        edit(id);
        records_->field(field).setValue(value);
        records_->post();
        QCOMPARE(described_, descriptions);
        // One save leads to one execution however many fields it describes, and to none when it
        // describes nothing.
        QCOMPARE(executions_, descriptions.isEmpty() ? 0 : 1);
    }

    void describesEveryChangedFieldInFieldOrder()
    {
        // Set after Attach and still used, so the template is read when a save is described. <old>
        // stands in it twice, and both places have to be filled.
        recorder_->Template = "<old>|<old>|<new>";
        edit(1);
        // passed is changed before name, but the descriptions are expected in the order of the
        // fields, name first.
        records_->field("passed").clear();
        records_->field("name").setAsString("petrov");
        records_->post();
        QCOMPARE(described_, (QStringList{"ivanov|ivanov|petrov", "02.03.2026|02.03.2026|NULL"}));
    }

    void anInsertedRecordIsNotDescribed()
    {
        records_->append();
        records_->field("id").setAsInteger(10);
        records_->field("name").setAsString("new");
        records_->post();
        QVERIFY(described_.isEmpty());
        QCOMPARE(executions_, 0);
    }

    void formerSaveHandlersRunAndComeBackOnDetach()
    {
        // The recorder from init() has to be gone before the handlers are set, so that they are
        // the query's own when the new recorder attaches.
        recorder_.reset();
        QStringList calls;
        records_->BeforePost = [&](Dataset&) { calls << "before"; };
        records_->AfterPost = [&](Dataset&) { calls << "after"; };
        records_->OnPostError = [&](Dataset&, const DatabaseError&) { calls << "error"; };
        recorder_ = std::make_unique<TADOUpdateHistoryExec>();
        recorder_->Template = "<?>";
        recorder_->OnFieldChange = [&](const QString& d, Dataset&, const QString&, const QString&,
                                       PendingAuditRows& pending) {
            calls << d;
            pending.push_back({});
        };
        recorder_->OnExecute = [&](PendingAuditRows&) { calls << "execute"; };
        recorder_->Attach(*records_, "rec", "id");
        edit(1);
        records_->field("mark").setAsInteger(3);
        records_->post();
        recorder_->Detach();
        // The first save took mark from 4 to 3, this one takes it from 3 to 2. It is a real
        // change, so the missing description shows that the recorder is detached.
        edit(1);
        records_->field("mark").setAsInteger(2);
        records_->post();
        // While attached, the description comes before the former BeforePost handler and the
        // execution before the former AfterPost handler; after Detach those two run alone.
        QCOMPARE(calls, (QStringList{"mark", "before", "execute", "after", "before", "after"}));
        recorder_->Detach(); // harmless twice
    }

    void aFailedSaveIsNotAuditedButTheNextOneIs()
    {
        db_->run({"CREATE TRIGGER refuse BEFORE UPDATE ON rec WHEN NEW.mark = 0 "
                  "BEGIN SELECT RAISE(ABORT, 'mark refused'); END"});
        edit(1);
        records_->field("mark").setAsInteger(0);
        QVERIFY_THROWS_EXCEPTION(DatabaseError, records_->post());
        QCOMPARE(executions_, 0);
        // The failed post leaves the record in its edit, so the field can be set again without
        // edit(). The old value described next is the stored 4, not the refused 0.
        records_->field("mark").setAsInteger(5);
        // What the refused save described has to go, or OnExecute would find more descriptions
        // than pending rows.
        described_.clear();
        records_->post();
        QCOMPARE(described_, QStringList{"mark: 4 -> 5"});
        QCOMPARE(executions_, 1);
    }
};

// The audit writer with the real grade record of the desk.
class TestAuditLog : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
    std::unique_ptr<TDM_PR> dm_;
    // The apostrophe would end an SQL text if the name were pasted into the statement; the rows
    // are expected to hold it as it stands here.
    QString login_ = "o'brien";
    int sheet_ = 0;

    StoredProcedure& grade() { return dm_->ADO_SP_Sort; }
    void openSheet()
    {
        // The parameter selects the record when the procedure opens, hence close, set, open. The
        // record is left in edit, ready for a test to change its fields.
        grade().close();
        grade().parameter("@id_mark_mag").value = sheet_;
        grade().open();
        grade().edit();
    }
    QStringList auditRows()
    {
        // Each row becomes one text, its columns joined by "|", in the order of id_log. In SQL a
        // NULL in one column makes the whole joined text NULL, so such a row would come back
        // empty.
        QStringList rows;
        const int n = db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt();
        for (int i = 1; i <= n; ++i)
            rows << db_->file()
                        .scalar(QString("SELECT [table] || '|' || [row_id] || '|' || [descr] || "
                                        "'|' || [ZEM_User] || '|' || [comp] FROM ZEM_LOG "
                                        "ORDER BY id_log LIMIT 1 OFFSET %1")
                                    .arg(i - 1))
                        .toString();
        return rows;
    }

private slots:
    void init()
    {
        db_ = std::make_unique<DeskDatabase>(QDate(2026, 12, 20));
        sheet_ = db_->addSheet(0);
        dm_ = std::make_unique<TDM_PR>();
        db_->signIn(*dm_);
        // The login is handed over as a function that reads login_, not as a fixed text.
        StartHistory(
            *dm_, [this] { return login_; }, "DEAN-PC");
    }
    void cleanup()
    {
        // The history is stopped while the data module it watches still exists. One test has
        // stopped it already, so a second stop has to do no harm.
        StopHistory();
        dm_.reset();
        db_.reset();
    }

    void aSaveWritesOneRowPerChangedFieldInFieldOrder()
    {
        openSheet();
        grade().field("id_estimation").setAsInteger(1);
        grade().field("p35").setAsString(QString::number(sheet_));
        grade().field("p36").setAsDateTime(QDateTime(QDate(2026, 12, 20), QTime(10, 15)));
        grade().post();
        const QString prefix = QString("mark_mag|%1|").arg(sheet_);
        // The comp column is expected to hold the workstation's name and its local address, joined
        // by a backslash.
        const QString suffix = "|o'brien|DEAN-PC\\" + LocalIpAddress();
        QCOMPARE(
            auditRows(),
            (QStringList{
                prefix + "Поле \"id_estimation\" изменило значение \"NULL\" на \"1\"." + suffix,
                prefix + QString("Поле \"p35\" изменило значение \"NULL\" на \"%1\".").arg(sheet_) +
                    suffix,
                prefix + "Поле \"p36\" изменило значение \"NULL\" на \"20.12.2026\"." + suffix,
            }));
    }

    void aSaveWithoutChangesWritesNothing()
    {
        openSheet();
        grade().post();
        QCOMPARE(auditRows(), QStringList{});
    }

    void quotesAndPlaceholdersInValuesArriveAsTyped()
    {
        openSheet();
        // The new value goes into the template last, so the <?> and <old> within it stay as typed.
        grade().field("p35").setAsString("a \"<?>\" b '<old>'");
        grade().post();
        QCOMPARE(auditRows().size(), 1);
        QVERIFY2(auditRows().first().contains("на \"a \"<?>\" b '<old>'\"."),
                 qPrintable(auditRows().first()));
    }

    void aRefusedInsertStopsTheRowsAfterIt()
    {
        // Three fields are changed and the trigger refuses the row for p35, the second. ABORT
        // undoes that one insert, so the row for id_estimation stays, and the row for p36 must not
        // be written after it.
        db_->file().run({"CREATE TRIGGER refuse_second BEFORE INSERT ON ZEM_LOG "
                         "WHEN NEW.descr LIKE '%\"p35\"%' "
                         "BEGIN SELECT RAISE(ABORT, 'audit refused'); END"});
        openSheet();
        grade().field("id_estimation").setAsInteger(2);
        grade().field("p35").setAsString("17");
        grade().field("p36").setAsDateTime(QDateTime(QDate(2026, 12, 20), QTime(9, 0)));
        try {
            grade().post();
            QFAIL("the refused insert did not reach the saver");
        } catch (const DatabaseError& e) {
            QCOMPARE(e.message(), QString("audit refused"));
        }
        const QStringList rows = auditRows();
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.first().contains("\"id_estimation\""));
        // The grade record itself is saved, and the recorder stays attached.
        QCOMPARE(db_->file()
                     .scalar(QString("SELECT p35 FROM mark_mag WHERE id_mark_mag = %1").arg(sheet_))
                     .toString(),
                 QString("17"));
        QVERIFY(HistoryRecorder != nullptr);
    }

    void stoppingGivesTheGradeRecordItsHandlersBack()
    {
        StopHistory();
        QVERIFY(HistoryRecorder == nullptr);
        // The two save handlers are empty again, while OnCalcFields, which belongs to the data
        // module, is still set.
        QVERIFY(!grade().BeforePost);
        QVERIFY(!grade().AfterPost);
        QVERIFY(grade().OnCalcFields);
        openSheet();
        grade().field("p35").setAsString("5");
        grade().post();
        QCOMPARE(auditRows(), QStringList{});
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        TestHistory recorder;
        // qExec returns the number of failures, and joining both results by OR keeps the status
        // nonzero when either class fails. The block destroys the first test object before the
        // second is made.
        status |= QTest::qExec(&recorder, argc, argv);
    }
    {
        TestAuditLog writer;
        status |= QTest::qExec(&writer, argc, argv);
    }
    return status;
}

#include "tst_history.moc"
