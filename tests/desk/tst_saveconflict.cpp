// Two clerks on one grade record, through the main window: A reads the sheet and chooses a
// mark, B saves the same record meanwhile on another workstation, then A saves. A's save
// writes nothing, A is told why and what to do in one box, and the desk waits for the sheet
// number again with the record dropped; B's mark and B's audit rows stand.
#include "DeskDatabase.h"
#include "MainWindowKeys.h"
#include "data/DM.h"
#include "desk/GradeRecordSave.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Application.h"
#include "platform/DataGrid.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "platform/ModalResult.h"

#include <QLineEdit>
#include <QtTest>
#include <memory>

namespace {

const QDate kToday(2026, 12, 20);
const QString kSaveQuestion = "Вы действительно хотите обновить данные?";

} // namespace

class TestSaveConflict : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DeskDatabase> db_;
    // B's workstation; made before A's, so that the window works on A's data module.
    std::unique_ptr<TDM_PR> other_;
    std::unique_ptr<TDM_PR> dm_;
    std::unique_ptr<TForm1> window_;
    int sheet_ = 0;

    MainWindowKeys keys() const { return MainWindowKeys(*window_); }
    DataGrid* grid() { return keys().grid(); }
    QLineEdit* sheetEdit() { return keys().sheetEdit(); }
    StoredProcedure& grade() { return dm_->ADO_SP_Sort; }
    QVariant stored(const char* column)
    {
        return db_->file().scalar(
            QString("SELECT %1 FROM mark_mag WHERE id_mark_mag = %2").arg(column).arg(sheet_));
    }
    int markId(const QString& mark)
    {
        return db_->file()
            .scalar(QString("SELECT id_estimation FROM estimation WHERE p31 = '%1'").arg(mark))
            .toInt();
    }
    QStringList auditRows()
    {
        QStringList rows;
        for (const QVariantList& r :
             db_->file().rows("SELECT ZEM_User, descr FROM ZEM_LOG ORDER BY id_log"))
            rows << r[0].toString() + ": " + r[1].toString();
        return rows;
    }
    void registerSheet()
    {
        keys().enterSheet(sheet_);
        QCOMPARE(grade().state(), DatasetState::Edit);
    }
    void saveInTheWindow() { keys().save(); }
    void startHistoryOf(TDM_PR& dm, const QString& clerk)
    {
        StartHistory(
            dm, [clerk] { return clerk; }, clerk + "-PC");
    }

    // B on the other workstation: the record read now, the mark chosen, saved as the desk saves.
    void otherClerkSaves(const QString& mark)
    {
        startHistoryOf(*other_, "B");
        StoredProcedure& theirs = other_->ADO_SP_Sort;
        theirs.close();
        theirs.parameter("@id_mark_mag").value = sheet_;
        theirs.open();
        theirs.edit();
        theirs.field("estimation").setValue(mark);
        theirs.field("p35").setAsString(QString::number(sheet_));
        QCOMPARE(SaveGradeRecord(theirs), GradeRecordSave::Saved);
        startHistoryOf(*dm_, "A");
    }

private slots:
    void init()
    {
        db_ = std::make_unique<DeskDatabase>(kToday);
        sheet_ = db_->addSheet(1);
        other_ = std::make_unique<TDM_PR>();
        db_->signIn(*other_);
        dm_ = std::make_unique<TDM_PR>();
        MainWindowSteps steps;
        steps.signIn = [this](TForm1& form) {
            db_->signIn(*dm_);
            form.SessionLogin = "A";
            form.SessionUserId = db_->clerkId();
            return int(mrOk);
        };
        steps.startHistory = [this](TForm1&) { startHistoryOf(*dm_, "A"); };
        steps.stopHistory = [] { StopHistory(); };
        window_ = std::make_unique<TForm1>(steps);
        window_->now = [] { return QDateTime(kToday, QTime(11, 0)); };
        MessageBoxScript::begin();
    }

    void cleanup()
    {
        const QStringList problems = MessageBoxScript::end();
        window_.reset();
        dm_.reset();
        other_.reset();
        db_.reset();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void theLaterSaveWritesNothingAndSendsTheClerkBackToTheSheet()
    {
        registerSheet();
        grade().field("estimation").setValue(QString("отлично"));
        otherClerkSaves("хорошо");
        const QStringList theirRows = auditRows();
        QCOMPARE(
            theirRows,
            (QStringList{
                QString("B: Поле \"id_estimation\" изменило значение \"NULL\" на "
                        "\"%1\".")
                    .arg(markId("хорошо")),
                QString("B: Поле \"p35\" изменило значение \"NULL\" на \"%1\".").arg(sheet_)}));

        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        MessageBoxScript::expect(MessageAnswer::Ok, kGradeRecordChangedText);
        saveInTheWindow();
        QCOMPARE(MessageBoxScript::shown().size(), 2);

        QCOMPARE(stored("id_estimation").toInt(), markId("хорошо"));
        QVERIFY(stored("p36").isNull());
        QCOMPARE(auditRows(), theirRows);
        QVERIFY(!grade().active());
        QVERIFY(!grid()->isEnabled());
        QVERIFY(sheetEdit()->isEnabled());
        QCOMPARE(window_->findChild<MessageLabel*>("Label1")->message(), QString());

        // Entered again, the sheet shows B's mark, and A's choice then goes over it.
        registerSheet();
        QCOMPARE(grade().field("estimation").asString(), QString("хорошо"));
        grade().field("estimation").setValue(QString("отлично"));
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        saveInTheWindow();
        QCOMPARE(stored("id_estimation").toInt(), markId("отлично"));
        QCOMPARE(auditRows().mid(0, 2), theirRows);
        QVERIFY(auditRows().contains(
            QString("A: Поле \"id_estimation\" изменило значение \"%1\" на \"%2\".")
                .arg(markId("хорошо"))
                .arg(markId("отлично"))));
    }
};

// The program's application: its default handler shows what escapes an event handler.
int main(int argc, char* argv[])
{
    Application app(argc, argv);
    TestSaveConflict test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_saveconflict.moc"
