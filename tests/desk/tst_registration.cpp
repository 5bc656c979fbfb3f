// The registration of a returned exam sheet, through the real main window: what the clerk
// sees for each kind of sheet, and what reaches the registers.
#include "DeskDatabase.h"
#include "ShownError.h"
#include "TestFolder.h"
#include "data/DM.h"
#include "data/sqlite/SqliteReturnRights.h"
#include "desk/Unit1.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "platform/ModalResult.h"

#include <QFile>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace RegistrationText;

namespace {

// Every case counts days from this fixed date: the database is built with it and the window's
// clock returns it, so the results don't depend on the day of the run. The text 2026-12-20 is also
// written out in the ret_date check and in the INSERT of the race case, so all three change
// together.
const QDate kToday(2026, 12, 20);

} // namespace

// QtTest runs init() and cleanup() around each case and around each row of a data-driven one, so
// every row gets a fresh file, data module and window. Cases act through the window's edit and
// then check three places: the message line, the rows in the database file and the state of the
// grade dataset.
class TestRegistration : public QObject {
    Q_OBJECT

private:
    // Lives through the whole run, while init() replaces the file under its path.
    std::unique_ptr<DeskDatabase> db_;
    TestFolder asBuilt_;
    // Declared before the window, and so destroyed after it, the same order that cleanup()
    // follows.
    std::unique_ptr<TDM_PR> dm_;
    std::unique_ptr<TForm1> window_;

    // Found by object name: a renamed widget gives a null pointer here, and the case crashes
    // instead of failing with a message.
    QLineEdit* sheetEdit() { return window_->findChild<QLineEdit*>("Edit2"); }
    QString message() { return window_->findChild<MessageLabel*>("Label1")->message(); }
    // Read from the file rather than through the window's data module, so it shows what was really
    // stored. A result of 2 would reveal a duplicate return.
    int returnRows(int sheet)
    {
        return db_->file()
            .scalar(QString("SELECT count(*) FROM pas_rot_ret WHERE ret = %1").arg(sheet))
            .toInt();
    }
    // setText() bypasses keystroke handling, as text such as "abc" or "-1" must reach the
    // registration to be refused there. Return then starts the registration, which has finished by
    // the time keyClick() comes back.
    void enter(const QString& sheetText)
    {
        sheetEdit()->setText(sheetText);
        QTest::keyClick(sheetEdit(), Qt::Key_Return);
    }
    // The dataset that a successful registration leaves open in Edit state; a refused sheet leaves
    // it inactive.
    StoredProcedure& grade() { return dm_->ADO_SP_Sort; }

private slots:
    // The database is built once; each case starts from a copy of it as built, so that it
    // finds nothing of the case before it.
    void initTestCase()
    {
        db_ = std::make_unique<DeskDatabase>(kToday);
        QVERIFY(QFile::copy(db_->file().path(), asBuilt_.file("zem.db")));
    }
    void init()
    {
        // QFile::copy() does not overwrite an existing file, so the used one has to go first.
        QVERIFY(QFile::remove(db_->file().path()));
        QVERIFY(QFile::copy(asBuilt_.file("zem.db"), db_->file().path()));
        dm_ = std::make_unique<TDM_PR>();
        MainWindowSteps steps;
        // Takes the place of the sign-in dialog: connects the data module and gives the form the
        // clerk's id, by which rights are checked. It dereferences dm_, which is why the data
        // module is made before the window.
        steps.signIn = [this](TForm1& form) {
            db_->signIn(*dm_);
            form.SessionUserId = db_->clerkId();
            return int(mrOk);
        };
        window_ = std::make_unique<TForm1>(steps);
        // The time 10:15 comes back in the check of p36.
        window_->now = [] { return QDateTime(kToday, QTime(10, 15)); };
        MessageBoxScript::begin();
    }

    void cleanup()
    {
        // The problems are collected first but verified last: a failing QVERIFY2 returns at once,
        // and the window and data module would then still exist when the next init() replaces the
        // file.
        const QStringList problems = MessageBoxScript::end();
        window_.reset();
        dm_.reset();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void aSheetIsRegisteredAndPreparedForTheMark()
    {
        const int sheet = db_->addSheet(3);
        enter(QString::number(sheet));
        QCOMPARE(message(), QString());
        QCOMPARE(returnRows(sheet), 1);
        QCOMPARE(db_->file()
                     .scalar(QString("SELECT ret_date FROM pas_rot_ret WHERE ret = %1").arg(sheet))
                     .toString(),
                 QString("2026-12-20"));
        // The record is open with its values filled in but not yet posted; saving is a separate
        // step of the clerk's.
        QCOMPARE(grade().state(), DatasetState::Edit);
        QCOMPARE(grade().field("id_f_est").asInteger(), 2);
        QCOMPARE(grade().field("p35").asString(), QString::number(sheet));
        QCOMPARE(grade().field("p36").asDateTime(), QDateTime(kToday, QTime(10, 15)));
        QCOMPARE(grade().field("f_est").asString(), QString("Экзаменационный лист"));
        // Control passes from the number edit to the grid: while a record is being edited, no
        // other sheet can be entered.
        QVERIFY(!sheetEdit()->isEnabled());
        QVERIFY(sheetEdit()->text().isEmpty());
        QVERIFY(window_->findChild<QTableView*>("DBGridEh3")->isEnabled());
        QCOMPARE(window_->findChild<QLineEdit*>("DBEdit3")->text(),
                 QString("Петров Иван Сергеевич"));
        QCOMPARE(window_->findChild<QLineEdit*>("DBEdit2")->text(), QString("Осенний 2026/27"));
        QCOMPARE(window_->findChild<QLineEdit*>("DBEdit1")->text(), QString("ИВТ-21"));
    }

    // An empty "typed" means that the number of the sheet just added is entered. Rows with a text
    // of their own use a sheet with both right and issue, so only the text can be the cause of the
    // refusal.
    void refusedSheetsWriteNothing_data()
    {
        QTest::addColumn<bool>("right");
        QTest::addColumn<bool>("issued");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no right, though issued") << false << true << "" << kNoRight;
        QTest::newRow("not issued") << true << false << "" << kNotIssued;
        QTest::newRow("letters pasted") << true << true << "abc" << kNotASheetNumber;
        QTest::newRow("a fraction") << true << true << "1.5" << kNotASheetNumber;
        QTest::newRow("negative") << true << true << "-1" << kNotASheetNumber;
        QTest::newRow("two dots") << true << true << "1.2.3" << kNotASheetNumber;
        QTest::newRow("zero") << true << true << "0" << kNotASheetNumber;
        // One more than 2147483647, the greatest signed 32-bit integer.
        QTest::newRow("beyond the integers") << true << true << "2147483648" << kNotASheetNumber;
        QTest::newRow("ten thousand digits")
            << true << true << QString(10000, u'7') << kNotASheetNumber;
    }
    void refusedSheetsWriteNothing()
    {
        QFETCH(bool, right);
        QFETCH(bool, issued);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        DeskDatabase::Sheet sheet;
        sheet.right = right;
        sheet.issued = issued;
        const int number = db_->addSheet(sheet);
        enter(typed.isEmpty() ? QString::number(number) : typed);
        QCOMPARE(message(), shown);
        // Counts the whole table, not one sheet's rows: a misread text such as "1.5" could
        // otherwise be stored under another number unnoticed.
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM pas_rot_ret").toInt(), 0);
        QVERIFY(!grade().active());
        QVERIFY(sheetEdit()->isEnabled());
        QVERIFY(sheetEdit()->text().isEmpty());
    }

    void anEmptyNumberDoesNothing()
    {
        enter(QString());
        QCOMPARE(message(), QString());
        // An idle timer shows that no blink was started, which the empty message alone would not
        // prove.
        QVERIFY(!window_->findChild<QTimer*>("Timer1")->isActive());
    }

    // The limit lies between 5 and 6 days: a sheet issued 5 days ago is registered without a
    // question, one issued 6 days ago only after a Yes.
    void dayLimit_data()
    {
        QTest::addColumn<int>("daysAgo");
        QTest::addColumn<bool>("asked");
        QTest::newRow("issued today") << 0 << false;
        QTest::newRow("3 days ago") << 3 << false;
        QTest::newRow("5 days ago") << 5 << false;
        QTest::newRow("6 days ago") << 6 << true;
        QTest::newRow("30 days ago") << 30 << true;
    }
    void dayLimit()
    {
        QFETCH(int, daysAgo);
        QFETCH(bool, asked);
        // The int form of addSheet() takes the days since issue.
        const int sheet = db_->addSheet(daysAgo);
        if (asked)
            MessageBoxScript::expect(MessageAnswer::Yes, kOverdueQuestion);
        // The question opens and is answered inside this call, so its answer has to be scripted
        // beforehand.
        enter(QString::number(sheet));
        QCOMPARE(returnRows(sheet), 1);
        QCOMPARE(grade().state(), DatasetState::Edit);
        if (asked) {
            QCOMPARE(message(), kOverdue);
            const ShownMessageBox box = MessageBoxScript::shown().first();
            QCOMPARE(box.title, QString("Уведомление"));
            QCOMPARE(box.icon, MessageIcon::None);
            QCOMPARE(box.buttons, MessageButtons::YesNo);
        }
    }

    void noToTheOverdueQuestionWritesNothing()
    {
        const int sheet = db_->addSheet(6);
        MessageBoxScript::expect(MessageAnswer::No, kOverdueQuestion);
        enter(QString::number(sheet));
        QCOMPARE(returnRows(sheet), 0);
        QVERIFY(!grade().active());
        QVERIFY(sheetEdit()->isEnabled());
        QVERIFY(sheetEdit()->text().isEmpty());
        // The warning stays on the line after the No, although the edit is already cleared for the
        // next sheet.
        QCOMPARE(message(), kOverdue);
    }

    void leadingZerosDoNotSkipTheDayLimit()
    {
        const int sheet = db_->addSheet(6);
        MessageBoxScript::expect(MessageAnswer::No, kOverdueQuestion);
        // For sheet 7 this would enter "007". The zeros must not hide the issue date: the 6 days
        // still bring up the question, and the No leaves no row.
        enter("00" + QString::number(sheet));
        QCOMPARE(returnRows(sheet), 0);
    }

    void theLatestIssueCounts()
    {
        const int sheet = db_->addSheet(10);
        // Judged by the first issue, 10 days back, the sheet would be overdue; the second, 2 days
        // back, is within the limit, so no question is scripted.
        db_->issueAgain(sheet, 2);
        enter(QString::number(sheet));
        QCOMPARE(returnRows(sheet), 1);
    }

    void anAlreadyReturnedSheetIsPreparedWithoutASecondRow()
    {
        DeskDatabase::Sheet returned;
        // The sheet starts with its return row in place, so the count of 1 below means that
        // nothing was added. The grade record still opens, so a mark can be entered for a sheet
        // returned earlier.
        returned.returned = true;
        const int sheet = db_->addSheet(returned);
        enter(QString::number(sheet));
        QCOMPARE(message(), kAlreadyReturned);
        QCOMPARE(returnRows(sheet), 1);
        QCOMPARE(grade().state(), DatasetState::Edit);
        QCOMPARE(grade().field("p35").asString(), QString::number(sheet));
        QCOMPARE(grade().field("id_f_est").asInteger(), 2);
    }

    void returnedAndOverdueEndsWithTheOverdueQuestion()
    {
        DeskDatabase::Sheet sheet;
        sheet.returned = true;
        sheet.daysAgo = 9;
        const int number = db_->addSheet(sheet);
        MessageBoxScript::expect(MessageAnswer::Yes, kOverdueQuestion);
        enter(QString::number(number));
        // Both conditions hold, and the overdue warning is the one left on the line. The Yes adds
        // no second row.
        QCOMPARE(message(), kOverdue);
        QCOMPARE(returnRows(number), 1);
    }

    void theMarkListFollowsTheKindOfAssessment_data()
    {
        QTest::addColumn<int>("examination");
        QTest::addColumn<QStringList>("marks");
        QTest::newRow("exam") << int(DeskDatabase::kExam)
                              << QStringList{"отлично", "хорошо", "удовлетворительно",
                                             "неудовлетворительно"};
        QTest::newRow("credit") << int(DeskDatabase::kCredit)
                                << QStringList{"зачтено", "не зачтено"};
        QTest::newRow("no marks") << int(DeskDatabase::kNoMarks) << QStringList{};
    }
    void theMarkListFollowsTheKindOfAssessment()
    {
        QFETCH(int, examination);
        QFETCH(QStringList, marks);
        DeskDatabase::Sheet sheet;
        sheet.examination = examination;
        enter(QString::number(db_->addSheet(sheet)));
        QStringList offered;
        Query& list = dm_->ADOQ_estimation;
        // The comparison below covers order as well as content. For the kind without marks the
        // loop body never runs and the list stays empty.
        for (list.first(); !list.eof(); list.next())
            offered << list.field("p31").asString();
        QCOMPARE(offered, marks);
    }

    void aMarkOutsideTheListShowsEmpty()
    {
        const int sheet =
            db_->addSheet(DeskDatabase::Sheet{0, true, true, false, DeskDatabase::kNoMarks});
        // Written straight to the file before the sheet is entered, so the record is read with a
        // mark that its list does not offer. The stored id survives; only the looked-up text is
        // empty.
        db_->file().run(
            {QString("UPDATE mark_mag SET id_estimation = 1 WHERE id_mark_mag = %1").arg(sheet)});
        enter(QString::number(sheet));
        QCOMPARE(grade().field("id_estimation").asInteger(), 1);
        QCOMPARE(grade().field("estimation").asString(), QString());
    }

    void aSheetWithoutGradeRecordIsAnError()
    {
        const int sheet = db_->addSheet(0);
        db_->file().run({QString("DELETE FROM mark_mag WHERE id_mark_mag = %1").arg(sheet)});
        // Only the answer is scripted, not the text; the icon is checked instead.
        MessageBoxScript::expect(MessageAnswer::Ok);
        enter(QString::number(sheet));
        QCOMPARE(MessageBoxScript::shown().first().icon, MessageIcon::Error);
        // The return stays recorded; no grade record is prepared.
        QCOMPARE(returnRows(sheet), 1);
        QVERIFY(grade().state() != DatasetState::Edit);
        // The number does not stay behind for the next scan to be appended to.
        QVERIFY(sheetEdit()->text().isEmpty());
        QVERIFY(sheetEdit()->isEnabled());
        // Typed key by key, since setText() would replace any leftover: with 17 left behind,
        // typing 17 would give 1717.
        QTest::keyClicks(sheetEdit(), QString::number(sheet));
        QCOMPARE(sheetEdit()->text(), QString::number(sheet));
    }

    void anotherWorkstationWinsTheRace()
    {
        // Seven days is over the limit, so the run reaches registerOverdue, the point between the
        // first check and the write where the other clerk's row can be slipped in.
        const int sheet = db_->addSheet(7);
        // While this clerk answers the question, another one registers the same sheet.
        ReturnRegistration registration(*dm_, window_->now);
        QStringList warnings;
        registration.warn = [&](const QString& text) { warnings << text; };
        registration.registerOverdue = [&] {
            db_->file().run(
                {QString("INSERT INTO pas_rot_ret VALUES (%1, '2026-12-20')").arg(sheet)});
            return true;
        };
        // Losing the race still counts as success: the row is there, whoever wrote it, and the
        // grade record is opened. The two warnings show the order, overdue before the question and
        // already returned after it.
        QVERIFY(registration.run(QString::number(sheet), db_->clerkId()));
        QCOMPARE(warnings, (QStringList{kOverdue, kAlreadyReturned}));
        QCOMPARE(returnRows(sheet), 1);
        QCOMPARE(grade().state(), DatasetState::Edit);
    }

    // The right is taken back while the clerk answers the question: the server refuses the
    // return with its own text, and nothing of the registration stays.
    void aRightTakenBackMeanwhileIsRefusedByTheServer()
    {
        const int sheet = db_->addSheet(7);
        ReturnRegistration registration(*dm_, window_->now);
        registration.warn = [](const QString&) {};
        registration.registerOverdue = [&] {
            // By now the run has passed its own check of the right, so only the check made at the
            // write can still refuse.
            db_->file().run({QString("DELETE FROM mm_user WHERE id_mark_mag = %1").arg(sheet)});
            return true;
        };
        const QString shown =
            shownBy([&] { registration.run(QString::number(sheet), db_->clerkId()); });
        QCOMPARE(shown, QString::fromUtf8(kReturnWithoutRight));
        QCOMPARE(returnRows(sheet), 0);
        QVERIFY(grade().state() != DatasetState::Edit);
    }

    void theSheetNumberEditTakesDigitsAndDotsOnly()
    {
        // Real key events this time, so the edit's filter applies: the letters, the space and the
        // comma are dropped, leaving 123.4. A dot can be typed even though a number such as 1.5 is
        // refused on Return.
        QTest::keyClicks(sheetEdit(), "1a 2,3.x4");
        QCOMPARE(sheetEdit()->text(), QString("123.4"));
        QTest::keyClick(sheetEdit(), Qt::Key_Backspace);
        QCOMPARE(sheetEdit()->text(), QString("123."));
    }

    void aWarningBlinksTenTicksAndEndsTeal()
    {
        auto* timer = window_->findChild<QTimer*>("Timer1");
        auto* line = window_->findChild<MessageLabel*>("Label1");
        const QColor red(255, 0, 0), teal(0, 128, 128);
        const auto colour = [&] { return line->palette().color(QPalette::WindowText); };
        window_->ShowBlinkingMessage(kNoRight);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 500);
        // Ticks are called by hand, so the case doesn't wait the 5 seconds that ten intervals of
        // 500 ms would take. Odd ticks turn the line red and even ones teal, and the tenth also
        // stops the timer.
        for (int tick = 1; tick <= 10; ++tick) {
            QVERIFY(timer->isActive());
            window_->Timer1Timer();
            QCOMPARE(colour(), tick % 2 ? red : teal);
        }
        QVERIFY(!timer->isActive());
        QCOMPARE(message(), kNoRight);
    }

    // The alternation goes on where it was, but the last tick of every blink leaves the line
    // teal: a blink restarted half-way would otherwise end red and stay so.
    void aSecondWarningRestartsTheCountNotThePhase()
    {
        auto* timer = window_->findChild<QTimer*>("Timer1");
        auto* line = window_->findChild<MessageLabel*>("Label1");
        const QColor red(255, 0, 0), teal(0, 128, 128);
        const auto colour = [&] { return line->palette().color(QPalette::WindowText); };
        window_->ShowBlinkingMessage(kNoRight);
        for (int tick = 1; tick <= 3; ++tick)
            window_->Timer1Timer();
        QCOMPARE(colour(), red);
        window_->ShowBlinkingMessage(kNotIssued);
        QCOMPARE(message(), kNotIssued);
        // Three ticks ended on red, so the new count starts with teal at tick 1 and red at tick 2.
        // Plain alternation would make tick 10 red; the final tick forces teal.
        for (int tick = 1; tick <= 10; ++tick) {
            QVERIFY(timer->isActive());
            window_->Timer1Timer();
            QCOMPARE(colour(), tick % 2 || tick == 10 ? teal : red);
        }
        QVERIFY(!timer->isActive());
        // The next blink starts red again.
        window_->ShowBlinkingMessage(kNoRight);
        window_->Timer1Timer();
        QCOMPARE(colour(), red);
    }

    void theWindowKeepsItsSize()
    {
        QCOMPARE(window_->size(), QSize(1018, 231));
        // Asking for a larger size has no effect: the size is fixed for code as well as for the
        // clerk.
        window_->resize(1200, 400);
        QCOMPARE(window_->size(), QSize(1018, 231));
        QVERIFY(!(window_->windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(window_->windowTitle(), QString("ZEM 19 Учёт успеваемости"));
    }
};

int main(int argc, char* argv[])
{
    // Must exist before any widget is made. The value of qExec() becomes the exit code, and it is
    // nonzero when a case fails.
    Application app(argc, argv);
    TestRegistration test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_registration.moc"
