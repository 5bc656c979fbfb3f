// The grade grid of the main window: moving through the record with the keyboard, the save
// question in the last column, with the change history attached as the program runs it, and
// the demo's longest texts shown whole.
#include "DeskDatabase.h"
#include "MainWindowKeys.h"
#include "SqliteFile.h"
#include "TestFolder.h"
#include "TextRoom.h"
#include "data/DM.h"
#include "desk/GradeRecordSave.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Application.h"
#include "platform/DataGrid.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "platform/ModalResult.h"

#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QProcess>
#include <QtTest>
#include <memory>

namespace {

// The date given to the database and, with 11:00, to the window's clock. Literals further down
// depend on it: "2026-12-20 11:00:00" in p36 and "20.12.2026 " in the date column, so a change
// here has to be carried to both.
const QDate kToday(2026, 12, 20);
// Handed to MessageBoxScript::expect wherever a case foresees the save question; the clerk's
// answer is chosen there too.
const QString kSaveQuestion = "Вы действительно хотите обновить данные?";

// Columns of the grade grid as the model counts them, from 0.
constexpr int kDisciplineColumn = 1;

// The demo's reference rows of one table, as zem-admin writes them: key and text.
struct DemoRows {
    // Element 0 of a row is the key and element 1 the text, so a query that fills this must select
    // its columns in that order.
    QList<QVariantList> rows;

    // The key of the widest text in the font, among the keys given (all when none).
    int widest(const QFont& font, const QList<int>& among = {}) const
    {
        // The width of a text depends on the font, so callers pass the font of the widget that
        // will show it; the same rows may give another key in another font.
        const QFontMetrics metrics(font);
        int key = 0;
        // Starting below zero lets a row with an empty text, 0 wide, still be chosen. Only a wider
        // text replaces the one held, so of equals the first stays: widths 40, 55, 55 give the
        // second row's key. With no row to choose from, the result is key 0.
        int width = -1;
        for (const QVariantList& row : rows) {
            if (!among.isEmpty() && !among.contains(row[0].toInt()))
                continue;
            const int w = metrics.horizontalAdvance(row[1].toString());
            if (w > width) {
                width = w;
                key = row[0].toInt();
            }
        }
        return key;
    }
    QString text(int key) const
    {
        for (const QVariantList& row : rows)
            if (row[0].toInt() == key)
                return row[1].toString();
        // A key that no row has gives a null string.
        return {};
    }
    // Puts the rows into a table of the same shape, replacing the texts of keys it has.
    void writeInto(const SqliteFile& file, const QString& table, const QString& key,
                   const QString& text) const
    {
        // Each row becomes one upsert, which SQLite accepts only if the key column is a primary
        // key or unique. Rows of the target table whose keys are not among these stay as they are.
        QStringList statements;
        // The text is filled in last, so a % followed by a digit inside it is not taken for a
        // placeholder. Its single quotes are doubled because it stands inside an SQL literal:
        // Д'Арк is written as Д''Арк.
        for (const QVariantList& row : rows)
            statements << QString("INSERT INTO %1 (%2, %3) VALUES (%4, '%5') "
                                  "ON CONFLICT (%2) DO UPDATE SET %3 = excluded.%3")
                              .arg(table, key, text)
                              .arg(row[0].toInt())
                              .arg(row[1].toString().replace("'", "''"));
        file.run(statements);
    }
};

} // namespace

// Runs the real main window against a database file and checks both what the window shows and what
// the file holds. initTestCase reads the demo's texts and builds one database; init puts a fresh
// copy in place, then creates the data module and the window that signs in and starts the history.
// A case registers a sheet, scripts the answers to the message boxes, sends keys and reads the
// file back. cleanup takes the window down before the data module, then reports message boxes that
// did not go as scripted.
class TestGradeGrid : public QObject {
    Q_OBJECT

private:
    // Read once in initTestCase and not changed afterwards; theGridShowsTheDemosTextsWhole writes
    // them into its own copy of the database and picks the widest from them.
    DemoRows demoTeachers_;
    DemoRows demoDisciplines_;
    DemoRows demoMarks_;
    // The disciplines of the demo's sheets.
    QList<int> demoSheetDisciplines_;
    // The marks of each kind of assessment.
    QMap<int, QList<int>> demoAllowedMarks_;

    // Lives through all the cases, while the file under it is replaced by init. Members are
    // destroyed in reverse order, so the window goes before the data module it works on, and both
    // go before the database.
    std::unique_ptr<DeskDatabase> db_;
    // Holds zem.db, the database as it was before a case touched it.
    TestFolder asBuilt_;
    std::unique_ptr<TDM_PR> dm_;
    std::unique_ptr<TForm1> window_;
    int builtSheet_ = 0; // the sheet of the database as built
    // The sheet the current case works on. registerSheet types it and stored looks it up, so a
    // case that moves to another sheet assigns it here first; init sets it back to builtSheet_.
    int sheet_ = 0;

    // Made anew at each call around the current window, so it may be used only between init and
    // cleanup, while window_ is set.
    MainWindowKeys keys() const { return MainWindowKeys(*window_); }
    DataGrid* grid() { return keys().grid(); }
    QLineEdit* sheetEdit() { return keys().sheetEdit(); }
    StoredProcedure& grade() { return dm_->ADO_SP_Sort; }
    // Reads the database file and not the data module's record, so a value that has been set in
    // the edit but not saved does not pass for a stored one. The column name goes into the SQL as
    // it is.
    QVariant stored(const char* column)
    {
        return db_->file().scalar(
            QString("SELECT %1 FROM mark_mag WHERE id_mark_mag = %2").arg(column).arg(sheet_));
    }
    // The Edit state is what the cases need next: they set the mark's field straight away and
    // expect the save to find an edit in progress.
    void registerSheet()
    {
        keys().enterSheet(sheet_);
        QCOMPARE(grade().state(), DatasetState::Edit);
    }
    void moveToLastColumn() { keys().moveToLastColumn(); }
    int gradeRecords() { return db_->file().scalar("SELECT count(*) FROM mark_mag").toInt(); }

private slots:
    // Leaves two things for the cases: the demo's texts, copied into members because the demo
    // file's folder is local to this function, and the built database with one sheet in it.
    void initTestCase()
    {
        TestFolder folder;
        QProcess admin;
        admin.start(ZEM_ADMIN_PATH, {"demo-db", folder.file("demo.db"), "--bootstrap-login",
                                     "zem_boot", "--bootstrap-password", "boot-pass"});
        // A program that could not be started fails here, as does one still running after a
        // minute. One that ran and reported an error is caught by the exit code below.
        QVERIFY(admin.waitForFinished(60000));
        QCOMPARE(admin.exitCode(), 0);
        const SqliteFile demo = SqliteFile::at(folder.file("demo.db"));
        demoTeachers_.rows = demo.rows("SELECT id_teacher, t_fio FROM t_fio");
        demoDisciplines_.rows = demo.rows("SELECT id_discipline, p34 FROM gr_sem_disc_exam");
        demoMarks_.rows = demo.rows("SELECT id_estimation, p31 FROM estimation");
        for (const QVariantList& row : demo.rows("SELECT DISTINCT id_discipline FROM mark_mag"))
            demoSheetDisciplines_ << row[0].toInt();
        // Several rows may share an id_exmination, so the marks are gathered into a list for each
        // kind: rows (1, 2) and (1, 3) give the entry 1 with marks 2 and 3.
        for (const QVariantList& row : demo.rows("SELECT id_exmination, id_estimation FROM ee"))
            demoAllowedMarks_[row[0].toInt()] << row[1].toInt();
        // Empty lists would weaken the width case without failing it: widest returns key 0 when
        // there are no teachers, and takes an empty discipline list to mean no restriction at all.
        QVERIFY(!demoTeachers_.rows.isEmpty() && !demoSheetDisciplines_.isEmpty());
        // The database is built once; each case starts from a copy of it as built, so that it
        // finds nothing of the case before it.
        db_ = std::make_unique<DeskDatabase>(kToday);
        // The sheet is added before the file is copied, so its number is valid in each case's
        // copy.
        builtSheet_ = db_->addSheet(1);
        QVERIFY(QFile::copy(db_->file().path(), asBuilt_.file("zem.db")));
    }

    void init()
    {
        // QFile::copy does not overwrite an existing file, so the used one is removed first. The
        // swap comes before the data module is created, so that the module meets the fresh file.
        QVERIFY(QFile::remove(db_->file().path()));
        QVERIFY(QFile::copy(asBuilt_.file("zem.db"), db_->file().path()));
        sheet_ = builtSheet_;
        dm_ = std::make_unique<TDM_PR>();
        MainWindowSteps steps;
        // Stands in for the sign-in dialog: connects the data module as the clerk and returns mrOk
        // as an accepted dialog would. The login set here is the one aSavedMarkLeavesItsAuditRows
        // finds in ZEM_User.
        steps.signIn = [this](TForm1& form) {
            db_->signIn(*dm_);
            form.SessionLogin = "clerk";
            form.SessionUserId = db_->clerkId();
            return int(mrOk);
        };
        // The login is handed over as a function that reads it from the form when called. It holds
        // a reference to the form, so the history must be stopped before the form is gone; cleanup
        // checks that it was.
        steps.startHistory = [this](TForm1& form) {
            StartHistory(
                *dm_, [&form] { return form.SessionLogin; }, form.ComputerName);
        };
        steps.stopHistory = [] { StopHistory(); };
        window_ = std::make_unique<TForm1>(steps);
        // A fixed clock, so that the moment of saving can be compared to the second.
        window_->now = [] { return QDateTime(kToday, QTime(11, 0)); };
        MessageBoxScript::begin();
    }

    void cleanup()
    {
        // The problems are collected first but checked last. A failed check returns from this
        // function at once, and checking earlier would leave the window and the data module alive
        // when init replaces the database file.
        const QStringList problems = MessageBoxScript::end();
        window_.reset();
        dm_.reset();
        // The window is gone by now, so a recorder still set would mean that stopHistory was not
        // run and that the next case would start with the history of this one.
        QVERIFY(HistoryRecorder == nullptr);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // The selected index counts columns from 1, so 5 is the mark, column 4 of the model. From
    // column 1, each round presses Down and Up and then Enter: with column = 2 the first two must
    // leave the selection at 1 for Enter to bring it to 2. The loop ends on arrival at 8, before
    // the Enter that would ask to save, so no answer is scripted.
    void enterMovesThroughTheColumnsAndUpDownDoNothing()
    {
        registerSheet();
        QCOMPARE(grid()->selectedIndex(), 5);
        while (grid()->selectedIndex() > 1)
            QTest::keyClick(grid(), Qt::Key_Backtab, Qt::ShiftModifier);
        for (int column = 2; column <= 8; ++column) {
            QTest::keyClick(grid(), Qt::Key_Down);
            QTest::keyClick(grid(), Qt::Key_Up);
            QTest::keyClick(grid(), Qt::Key_Return);
            QCOMPARE(grid()->selectedIndex(), column);
        }
        QCOMPARE(grade().recordCount(), 1);
        QCOMPARE(grade().state(), DatasetState::Edit);
    }

    void theLastColumnAsksAndSaves_data()
    {
        // Keys and modifiers travel through the table as plain numbers and are cast back where the
        // key is sent.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("recordStaysShown");
        QTest::newRow("Enter, Yes") << int(Qt::Key_Return) << 0 << true << false;
        QTest::newRow("Tab, Yes") << int(Qt::Key_Tab) << 0 << true << false;
        QTest::newRow("Enter, No") << int(Qt::Key_Return) << 0 << false << false;
        // Shift+Tab saves like the others, but the saved record stays on the screen.
        QTest::newRow("Shift+Tab, Yes")
            << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << true << true;
    }
    void theLastColumnAsksAndSaves()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, yes);
        QFETCH(bool, recordStaysShown);
        // Saving must update the sheet's existing record, so the count taken here has to be the
        // same at the end, whichever answer was given.
        const int recordsBefore = gradeRecords();
        registerSheet();
        grade().field("estimation").setValue(QString("хорошо"));
        moveToLastColumn();
        // The answer is scripted before the key is sent, because the question is shown and
        // answered while keyClick is still running.
        MessageBoxScript::expect(yes ? MessageAnswer::Yes : MessageAnswer::No, kSaveQuestion);
        QTest::keyClick(grid(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        const ShownMessageBox box = MessageBoxScript::shown().first();
        QCOMPARE(box.title, QString("Уведомление"));
        QCOMPARE(box.icon, MessageIcon::Question);

        // The mark was set as text, "хорошо", and is stored as its key, 2. Yes also moves id_f_est
        // from 1 to 2 and writes the sheet number and the time; after No the record still has
        // id_f_est 1 and no mark.
        if (yes) {
            QCOMPARE(stored("id_estimation").toInt(), 2);
            QCOMPARE(stored("id_f_est").toInt(), 2);
            QCOMPARE(stored("p35").toString(), QString::number(sheet_));
            QCOMPARE(stored("p36").toString(), QString("2026-12-20 11:00:00"));
        } else {
            QVERIFY(stored("id_estimation").isNull());
            QCOMPARE(stored("id_f_est").toInt(), 1);
            QVERIFY(stored("p35").isNull());
        }
        QCOMPARE(gradeRecords(), recordsBefore);
        // After either answer the desk is ready for the next sheet, with the grid disabled and the
        // number's edit enabled. The row in the grid and the text in DBEdit3 are there exactly
        // when the record stays shown.
        QCOMPARE(grade().active(), recordStaysShown);
        QCOMPARE(grid()->model()->rowCount(), recordStaysShown ? 1 : 0);
        QVERIFY(!grid()->isEnabled());
        QVERIFY(sheetEdit()->isEnabled());
        QVERIFY(window_->findChild<QLineEdit*>("DBEdit3")->text().isEmpty() != recordStaysShown);
    }

    void aSavedMarkLeavesItsAuditRows()
    {
        registerSheet();
        grade().field("estimation").setValue(QString("отлично"));
        moveToLastColumn();
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        QTest::keyClick(grid(), Qt::Key_Return);
        // One save gives four rows, each describing one field. They fit the four columns whose
        // stored values theLastColumnAsksAndSaves checks after Yes: id_estimation, id_f_est, p35
        // and p36.
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 4);
        // The log gives the mark's key, not its text, and writes an absent old value as NULL:
        // "отлично" is recorded as a change from "NULL" to "1".
        QCOMPARE(db_->file().scalar("SELECT descr FROM ZEM_LOG ORDER BY id_log LIMIT 1").toString(),
                 QString("Поле \"id_estimation\" изменило значение \"NULL\" на \"1\"."));
        QCOMPARE(db_->file().scalar("SELECT DISTINCT [ZEM_User] FROM ZEM_LOG").toString(),
                 QString("clerk"));
        QVERIFY(db_->file()
                    .scalar("SELECT DISTINCT comp FROM ZEM_LOG")
                    .toString()
                    .startsWith(window_->ComputerName + "\\"));
    }

    // The save and its audit rows are one: when any row is refused, the grade record is not
    // written either, the clerk sees the server's text and the edit stays for another try,
    // which is described from the values as read.
    void aRefusedAuditRowLeavesNothingOfTheSave_data()
    {
        // The position of the refused row matters: with p36, rows for earlier fields have already
        // gone in and must be taken back, while with id_estimation nothing precedes the refusal.
        QTest::addColumn<QString>("refusedField");
        QTest::newRow("the first row") << "id_estimation";
        QTest::newRow("a middle row") << "p35";
        QTest::newRow("the last row") << "p36";
    }
    void aRefusedAuditRowLeavesNothingOfTheSave()
    {
        QFETCH(QString, refusedField);
        // The trigger aborts the insert of the one audit row whose description names the field in
        // quotes. QString::arg leaves the doubled % as it is, and LIKE matches it just as it would
        // a single one.
        db_->file().run({QString("CREATE TRIGGER refuse_row BEFORE INSERT ON ZEM_LOG "
                                 "WHEN NEW.descr LIKE '%%\"%1\"%%' "
                                 "BEGIN SELECT RAISE(ABORT, 'audit refused'); END")
                             .arg(refusedField)});
        registerSheet();
        grade().field("estimation").setValue(QString("хорошо"));
        moveToLastColumn();
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        // The second box is the error message. It is expected without a text, and its text is
        // checked afterwards for the words the trigger raises.
        MessageBoxScript::expect(MessageAnswer::Ok);
        QTest::keyClick(grid(), Qt::Key_Return);
        QVERIFY(MessageBoxScript::shown().last().text.contains("audit refused"));
        QVERIFY(stored("id_estimation").isNull());
        QVERIFY(stored("p35").isNull());
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 0);
        QCOMPARE(db_->file().scalar("PRAGMA integrity_check").toString(), QString("ok"));
        // The opposite of the state after a save: the edit is still open with the chosen mark, the
        // grid can be used and the sheet number cannot be changed.
        QCOMPARE(grade().state(), DatasetState::Edit);
        QCOMPARE(grade().field("estimation").asString(), QString("хорошо"));
        QVERIFY(grid()->isEnabled());
        QVERIFY(!sheetEdit()->isEnabled());

        // With the trigger gone the same edit is saved again, without setting the mark anew. Four
        // audit rows, not more, show that the first try left none, and the old value is still
        // described as NULL although that try had already set a new one.
        db_->file().run({"DROP TRIGGER refuse_row"});
        moveToLastColumn();
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        QTest::keyClick(grid(), Qt::Key_Return);
        QCOMPARE(stored("id_estimation").toInt(), 2);
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 4);
        QCOMPARE(db_->file().scalar("SELECT descr FROM ZEM_LOG ORDER BY id_log LIMIT 1").toString(),
                 QString("Поле \"id_estimation\" изменило значение \"NULL\" на \"2\"."));
        QVERIFY(sheetEdit()->isEnabled());
    }

    // Another database file put in place while the clerk chose the mark: nothing of the edit
    // reaches it, the clerk is told, and the desk waits for the sheet number again.
    void anEditIsNotWrittenIntoADatabaseReplacedUnderIt()
    {
        // The copy is taken before the sheet is registered, so it holds no trace of the
        // registration or of the mark.
        const QString path = db_->file().path();
        const QString copy = path + ".before-the-return";
        QVERIFY(QFile::copy(path, copy));
        registerSheet();
        grade().field("estimation").setValue(QString("хорошо"));
        // std::rename is used because QFile::rename refuses to replace an existing file. On POSIX
        // systems the path now leads to the copy, while a connection opened earlier still refers
        // to the old file.
        QVERIFY(std::rename(qPrintable(copy), qPrintable(path)) == 0);
        moveToLastColumn();
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        MessageBoxScript::expect(MessageAnswer::Ok);
        QTest::keyClick(grid(), Qt::Key_Return);

        // These read the file now in place. The pas_rot_ret count matters as well as the mark: the
        // copy predates the registration, so a row for this sheet would have been written after
        // the exchange.
        QVERIFY(stored("id_estimation").isNull());
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 0);
        QCOMPARE(db_->file()
                     .scalar(QString("SELECT count(*) FROM pas_rot_ret WHERE ret = %1").arg(sheet_))
                     .toInt(),
                 0);
        QVERIFY(!grade().active());
        QVERIFY(!grid()->isEnabled());
        QVERIFY(sheetEdit()->isEnabled());
        QCOMPARE(window_->findChild<MessageLabel*>("Label1")->message(), kEditDroppedText);

        // Entered again, the sheet is registered and saved in the database now in place.
        registerSheet();
        grade().field("estimation").setValue(QString("хорошо"));
        moveToLastColumn();
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        QTest::keyClick(grid(), Qt::Key_Return);
        QCOMPARE(stored("id_estimation").toInt(), 2);
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 4);
    }

    // A clerk's run of sheets, keys only: each save through another key, each hand-over on the
    // mark with the grid enabled and holding the keys, the sheet edit holding them after each
    // save.
    void aWorkingDay()
    {
        // The two further sheets are added up front; the list is evaluated from left to right, so
        // they are created in the order in which they are worked through.
        const int sheets[] = {sheet_, db_->addSheet(2), db_->addSheet(3)};
        window_->show();
        window_->activateWindow();
        // Keyboard focus belongs to the active window, so the focus checks below mean nothing
        // until the window is active.
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        // Focus inside the widget counts too, since in the grid the keys may be held by a cell's
        // editor and not by the grid itself.
        const auto keysGoTo = [](QWidget* widget) {
            QWidget* focus = QApplication::focusWidget();
            return focus == widget || widget->isAncestorOf(focus);
        };
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
        } saves[] = {{Qt::Key_Return, Qt::NoModifier},
                     {Qt::Key_Backtab, Qt::ShiftModifier},
                     {Qt::Key_Tab, Qt::NoModifier}};
        for (int i = 0; i < 3; ++i) {
            sheet_ = sheets[i];
            QVERIFY(keysGoTo(sheetEdit()));
            // Typed into whatever holds the focus, unlike enterSheet, which sets the edit's text
            // directly. From the second round on this also needs the edit to have been left ready
            // for a new number, or the digits would join the old ones.
            QTest::keyClicks(QApplication::focusWidget(), QString::number(sheet_));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QCOMPARE(grade().state(), DatasetState::Edit);
            QVERIFY(grid()->isEnabled());
            QVERIFY(keysGoTo(grid()));
            QCOMPARE(grid()->selectedIndex(), 5);
            grade().field("estimation").setValue(QString("хорошо"));
            moveToLastColumn();
            MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
            QTest::keyClick(QApplication::focusWidget(), saves[i].key, saves[i].modifiers);
            QCOMPARE(stored("id_estimation").toInt(), 2);
            QVERIFY(!grid()->isEnabled());
            QVERIFY(keysGoTo(sheetEdit()));
        }
        // Three saves with four audit rows each.
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 12);
    }

    // Nothing the grid offers for starting a record writes the record being edited.
    void startingARecordWhileEditingPostsNothing_data()
    {
        // Each row is a key that a database grid may take as a request for a new record; leaving
        // the current record that way would post its unfinished edit.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Insert") << int(Qt::Key_Insert) << 0;
        QTest::newRow("keypad Insert") << int(Qt::Key_Insert) << int(Qt::KeypadModifier);
        QTest::newRow("Ctrl+Insert") << int(Qt::Key_Insert) << int(Qt::ControlModifier);
        QTest::newRow("Down") << int(Qt::Key_Down) << 0;
    }
    void startingARecordWhileEditingPostsNothing()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        registerSheet();
        grade().field("estimation").setValue(QString("хорошо"));
        QTest::keyClick(grid(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // A click below the record, where a grid shows its new row.
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {},
                          QPoint(10, grid()->viewport()->height() - 3));
        // Checked in the file and in the edit: neither the mark nor an audit row has been written,
        // the one record of the built database is still alone, and the mark chosen is still
        // waiting in the open edit.
        QVERIFY(stored("id_estimation").isNull());
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 0);
        QCOMPARE(gradeRecords(), 1);
        QCOMPARE(grade().state(), DatasetState::Edit);
        QCOMPARE(grade().field("estimation").asString(), QString("хорошо"));
        // The clerk goes on to the save question as usual.
        moveToLastColumn();
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        QTest::keyClick(grid(), Qt::Key_Return);
        QCOMPARE(stored("id_estimation").toInt(), 2);
    }

    // The main window's own grid, as the clerk sees it with an exam's record open.
    void theGradeColumns()
    {
        registerSheet();
        QAbstractItemModel* model = grid()->model();
        const QStringList titles = {"П/П",         "Дисциплина", "Преподаватель",
                                    "Форм/контр.", "Оценка",     "Форма ведомости",
                                    "№",           "Дата сдачи"};
        const QList<bool> editable = {false, false, true, false, true, false, false, true};
        QCOMPARE(model->columnCount(), titles.size());
        for (int c = 0; c < titles.size(); ++c) {
            QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), titles[c]);
            QCOMPARE(bool(model->flags(model->index(0, c)) & Qt::ItemIsEditable), editable[c]);
        }
        // Model columns count from 0, so 6 is the seventh title, "№". The trailing space in the
        // date below is part of the text the grid gives, and the comparison is exact.
        QCOMPARE(model->index(0, 6).data().toString(), QString::number(sheet_));
        QCOMPARE(model->index(0, 7).data().toString(), QString("20.12.2026 "));

        // The grid's width is shared in proportion to the columns' given widths, but the
        // teacher's, mark's and date's texts need more than their share (the columns' texts
        // are measured in theGridShowsTheDemosTextsWhole).
        auto* header = grid()->horizontalHeader();
        // The five columns that are not widened have given widths of 682 together. If they took
        // 750 pixels, the share would be about 1.1: the first column should be about 40.7 wide,
        // and the teacher's must exceed its proportional 136.4 by more than a pixel.
        const QList<int> given = {37, 227, 124, 132, 64, 179, 107, 72};
        const QList<int> widened = {2, 4, 7};
        int total = 0;
        int shared = 0;
        int sharedGiven = 0;
        for (int c = 0; c < given.size(); ++c) {
            total += header->sectionSize(c);
            if (!widened.contains(c)) {
                shared += header->sectionSize(c);
                sharedGiven += given[c];
            }
        }
        // The columns fill the viewport exactly, leaving neither a gap nor anything to scroll to
        // sideways.
        QCOMPARE(total, grid()->viewport()->width());
        const double share = double(shared) / sharedGiven;
        for (int c = 0; c < given.size(); ++c) {
            const double proportional = given[c] * share;
            const QString width = QString("column %1 is %2 wide, its share %3")
                                      .arg(c + 1)
                                      .arg(header->sectionSize(c))
                                      .arg(proportional);
            if (widened.contains(c))
                QVERIFY2(header->sectionSize(c) > proportional + 1, qPrintable(width));
            else
                QVERIFY2(qAbs(header->sectionSize(c) - proportional) < 1.0, qPrintable(width));
        }

        // The date's editor takes digits between fixed dots.
        while (grid()->selectedIndex() < 8)
            QTest::keyClick(grid(), Qt::Key_Tab);
        auto* dateEditor = qobject_cast<QLineEdit*>(grid()->indexWidget(model->index(0, 7)));
        QVERIFY(dateEditor);
        QCOMPARE(dateEditor->inputMask(), QString("##.##.####;_"));
    }

    // The demo's widest teacher, discipline and marks on a sheet as the clerk opens it: every
    // title, cell and editor shows its text whole, but for the columns that cannot fit beside
    // the others, and those are never the mark's.
    void theGridShowsTheDemosTextsWhole_data()
    {
        QTest::addColumn<int>("examination");
        QTest::addColumn<bool>("widestOfAllDisciplines");
        // Columns as the model counts them, from 0; an empty list means that nothing may be cut.
        QTest::addColumn<QList<int>>("cutColumns");

        QTest::newRow("an exam's marks, the widest discipline of the demo's sheets")
            << DeskDatabase::kExam << false << QList<int>{};
        QTest::newRow("a credit's marks, the widest discipline of the demo's sheets")
            << DeskDatabase::kCredit << false << QList<int>{};
        // Its text and everything else's are wider together than the grid: the discipline
        // alone gives way.
        QTest::newRow("the widest discipline of the demo's list")
            << DeskDatabase::kExam << true << QList<int>{kDisciplineColumn};
    }
    void theGridShowsTheDemosTextsWhole()
    {
        QFETCH(int, examination);
        QFETCH(bool, widestOfAllDisciplines);
        QFETCH(QList<int>, cutColumns);

        const SqliteFile& file = db_->file();
        demoTeachers_.writeInto(file, "t_fio", "id_teacher", "t_fio");
        demoDisciplines_.writeInto(file, "gr_sem_disc_exam", "id_discipline", "p34");
        demoMarks_.writeInto(file, "estimation", "id_estimation", "p31");
        // The teachers as the sign-in reads them.
        dm_->ADOQ_t_fio.close();
        dm_->ADOQ_t_fio.open();
        dm_->ADOQ_t_fio.sortBy("t_fio");
        const QFont& font = grid()->font();
        sheet_ = db_->addSheet({.daysAgo = 1, .examination = examination});
        // The widest teacher and discipline go onto the new sheet before it is registered, so that
        // the record is opened with them. An empty list lets widest choose among all the
        // disciplines.
        file.run({QString("UPDATE mark_mag SET id_teacher = %1, id_discipline = %2 "
                          "WHERE id_mark_mag = %3")
                      .arg(demoTeachers_.widest(font))
                      .arg(demoDisciplines_.widest(
                          font, widestOfAllDisciplines ? QList<int>{} : demoSheetDisciplines_))
                      .arg(sheet_)});
        registerSheet();

        QAbstractItemModel& model = *grid()->model();
        const QHeaderView& titles = *grid()->horizontalHeader();
        // One list of findings for each column, where a text that fits leaves an empty entry;
        // these are dropped before the report is made.
        QMap<int, QStringList> shortfalls;
        for (int c = 0; c < model.columnCount(); ++c) {
            const QModelIndex cell = model.index(0, c);
            shortfalls[c] << shortfall("the title", model.headerData(c, Qt::Horizontal).toString(),
                                       titles.font(), titleRoom(titles, c))
                          << shortfall("the cell", cell.data().toString(), font,
                                       cellRoom(*grid(), cell));
            // The cell's editor, where it has one, with every choice it offers.
            grid()->setSelectedIndex(c + 1);
            QWidget* editor = grid()->indexWidget(cell);
            if (!editor)
                continue;
            if (!grid()->visualRect(cell).contains(editor->geometry()))
                shortfalls[c] << "the editor reaches beyond its cell";
            if (auto* box = qobject_cast<QComboBox*>(editor)) {
                QVERIFY(box->count() > 0);
                // Choices are measured against the room in the drop-down list, which need not be
                // as narrow as the cell.
                for (int i = 0; i < box->count(); ++i)
                    shortfalls[c] << shortfall("a choice", box->itemText(i), box->font(),
                                               dropDownRoom(*box));
            } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
                shortfalls[c] << shortfall("the editor", edit->text(), edit->font(),
                                           lineEditRoom(*edit));
            }
        }
        QStringList report;
        QList<int> cut;
        // The entries come by reference, so the empty ones are removed in the map itself. QMap
        // gives its keys in ascending order, so cutColumns must be listed in that order too.
        for (auto [column, found] : shortfalls.asKeyValueRange()) {
            found.removeAll(QString());
            if (found.isEmpty())
                continue;
            cut << column;
            report << QString("column %1 (%2 wide): %3")
                          .arg(column + 1)
                          .arg(titles.sectionSize(column))
                          .arg(found.join("; "));
        }
        // The lists must be equal, so a column expected to be cut that now fits fails the case as
        // well.
        QVERIFY2(cut == cutColumns, qPrintable(report.join('\n')));
        // The marks measured include the demo's widest of the kind.
        grid()->setSelectedIndex(5);
        auto* marks = qobject_cast<QComboBox*>(grid()->indexWidget(model.index(0, 4)));
        QVERIFY(marks);
        // Guards the measurements above: had the list not offered the longest mark allowed for
        // this kind of assessment, they would have passed on shorter texts.
        const int widestMark = demoMarks_.widest(marks->font(), demoAllowedMarks_[examination]);
        QVERIFY(marks->findText(demoMarks_.text(widestMark)) >= 0);
    }

    void savingOutsideAnEditChangesNothing()
    {
        registerSheet();
        // Takes the record out of Edit before saving. The handler is called directly, still asks
        // its question and gets a Yes, but there is no edit to write: no sheet number, no audit
        // row, and the desk goes back to waiting for a sheet.
        grade().cancel();
        MessageBoxScript::expect(MessageAnswer::Yes, kSaveQuestion);
        window_->Save_BtnClick();
        QVERIFY(stored("p35").isNull());
        QVERIFY(!grid()->isEnabled());
        QVERIFY(sheetEdit()->isEnabled());
        QCOMPARE(db_->file().scalar("SELECT count(*) FROM ZEM_LOG").toInt(), 0);
    }
};

int main(int argc, char* argv[])
{
    // Widgets and font metrics need the application object, so it is created before the test and,
    // being declared first, outlives it.
    Application app(argc, argv);
    TestGradeGrid test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gradegrid.moc"
