/*
 * Drives the sign-in window, the registration of returned sheets and the saving of grade records
 * against a database server, then reads most outcomes back through the server object rather than
 * the desk's own connection. initTestCase() builds one demo database; init() has it served afresh
 * and writes the settings file that leads the window to it. Tests that register a sheet sign in
 * first, since the registration works on the data module and takes the session's user id. The data
 * module, the audit history and the message box script outlast a single call, so cleanup() takes
 * them down in a fixed order.
 */
#include "DeskOverServerTest.h"

#include "ServerAnswers.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"
#include "history/AuditLog.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "signin/SettingsFile.h"
#include "signin/Unit10.h"

#include <QLineEdit>
#include <QProcess>
#include <QtTest>

using namespace RegistrationText;

using namespace ServerAnswers;

namespace {

const QString kMustChange = QStringLiteral("Вы должны поменять пароль\rЭто делается для "
                                           "безопастности и сохранения данных от "
                                           "злоумышлеников");
const QString kBlocked = QStringLiteral("Учётная запись заблокирована. Обратитесь в деканат.");
// The sentence with its closing blank is 69 characters, so three copies make 207 and left() cuts
// them to exactly 200. The cut falls inside the last word, so the text ends in a letter and no
// trimming of trailing blanks can hide a loss.
const QString kLongRefusal =
    QStringLiteral("Учётная запись заблокирована до погашения задолженности по практике. ")
        .repeated(3)
        .left(200);

} // namespace

DeskOverServerTest::DeskOverServerTest(DeskServer& server)
    : server_(server)
{
}

// Defined here because the header only forward-declares TDM_PR and TForm8, and unique_ptr needs
// the complete types to delete them.
DeskOverServerTest::~DeskOverServerTest() = default;

// Finds a child of the window by type and object name, at any depth. The template's body is in
// this source file, so derived tests in other files go through type() and signIn() instead.
template <typename T> T* DeskOverServerTest::widget(const char* name)
{
    return window_->findChild<T*>(name);
}

QString DeskOverServerTest::message()
{
    return widget<MessageLabel>("RzLabel1")->message();
}

void DeskOverServerTest::type(const char* edit, const QString& text)
{
    widget<QLineEdit>(edit)->setText(text);
}

// Presses the button without judging the outcome, so that tests of refusals can use it as well;
// signInAsClerk() adds the check for tests that need a session.
void DeskOverServerTest::signIn(const QString& login, const QString& password)
{
    type("Login_Edit", login);
    type("Password_Edit", password);
    window_->SpeedButton2Click();
}

void DeskOverServerTest::signInAsClerk()
{
    signIn("clerk", "clerk1");
    QCOMPARE(window_->result(), int(QDialog::Accepted));
}

// Runs once, before all tests; a skip here skips the whole class, so a machine without the server
// reports no failures.
void DeskOverServerTest::initTestCase()
{
    const QString unavailable = server_.unavailable();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    master_ = std::make_unique<TestFolder>();
    QProcess admin;
    admin.start(ZEM_ADMIN_PATH, {"demo-db", master_->file("zem-demo.db"), "--bootstrap-login",
                                 "zem_boot", "--bootstrap-password", "boot-pass"});
    // False when the program could not be started as well as when it runs past 60 seconds; the
    // exit code is worth reading only after this.
    QVERIFY(admin.waitForFinished(60000));
    QCOMPARE(admin.exitCode(), 0);
    server_.prepare(master_->file("zem-demo.db"));
}

// Runs before each test and each data row, so a password changed or a sheet registered in one is
// not seen by the next.
void DeskOverServerTest::init()
{
    program_ = std::make_unique<TestFolder>();
    QVERIFY(QDir().mkpath(program_->file("Data")));
    // The address is known only once the demo is served, so the settings file is written after
    // this and before the window that is to find the server through it.
    const DeskServer::Address address = server_.serveFreshDemo();
    program_->write("Data/ZEM", EncodeSettingsFile({address.login, address.password,
                                                    address.database, address.dataSource}));
    // The window is given only the folder, yet its sign-in opens datasets of this module, so the
    // module is created first and destroyed after the window.
    dm_ = std::make_unique<TDM_PR>();
    window_ = std::make_unique<TForm8>(program_->path());
    Application::instance()->setShowMainForm(false);
    MessageBoxScript::begin();
}

void DeskOverServerTest::cleanup()
{
    // The problems are collected first but judged last: a failing QVERIFY2 returns at once, and
    // the teardown below would then be left undone. The history stops before the data module it
    // was started with goes, and the demo is discarded only when window and module are gone.
    const QStringList problems = MessageBoxScript::end();
    StopHistory();
    window_.reset();
    dm_.reset();
    server_.discardDemo();
    program_.reset();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
}

// The label is the whole message expected in the window, empty for a sign-in that succeeds. All
// rows use the demo as it was built except the last, for which the test first rewrites the
// refusal.
void DeskOverServerTest::everyDemoClerkMeetsTheirOutcome_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("changePanel");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("clerk") << "clerk"
                           << "clerk1"
                           << "" << false << true;
    QTest::newRow("novice: a change required") << "novice"
                                               << "novice1" << kMustChange << true << false;
    // Looks the same as novice at the first press; the difference, that this clerk may go on
    // without a change, is tested in askedSignsInWithoutAChangeAtTheSecondPress().
    QTest::newRow("asked: a change asked for") << "asked"
                                               << "asked1" << kMustChange << true << false;
    QTest::newRow("blocked") << "blocked"
                             << "blocked1" << kBlocked << false << false;
    QTest::newRow("a wrong password") << "clerk"
                                      << "wrong1" << kWrongLogin << false << false;
    // A login is matched exactly, whatever the server's collation makes of texts.
    QTest::newRow("the login in other case") << "CLERK"
                                             << "clerk1" << kWrongLogin << false << false;
    QTest::newRow("the login with a trailing blank") << "clerk "
                                                     << "clerk1" << kWrongLogin << false << false;
    // The refusal column's whole width, shown as the server sends it.
    QTest::newRow("blocked with a 200-character refusal")
        << "blocked"
        << "blocked1" << kLongRefusal << false << false;
}
void DeskOverServerTest::everyDemoClerkMeetsTheirOutcome()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, label);
    QFETCH(bool, changePanel);
    QFETCH(bool, signedIn);
    // Goes through the server object before the sign-in, as the clerk's own login has no access to
    // ZEM_USERS.
    if (label == kLongRefusal)
        server_.run(QStringLiteral("UPDATE ZEM_USERS SET refusal = '%1' WHERE login = '%2'")
                        .arg(label, login));
    signIn(login, password);
    // A refusal cut on its way is taken for none: the sign-in goes on and fails with a box.
    const QStringList boxes = MessageBoxScript::end();
    // Starts a new script at once, because cleanup() ends one again after every test.
    MessageBoxScript::begin();
    QCOMPARE(message(), label);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QCOMPARE(window_->ChangePanelOpen, changePanel);
    QCOMPARE(window_->result() == QDialog::Accepted, signedIn);
    if (!signedIn)
        return;
    QCOMPARE(window_->SessionLogin(), login);
    // The connection runs under the clerk's own database login, with its rights only.
    QCOMPARE(dm_->ADOQ_t_fio.active(), true);
    QVERIFY_THROWS_EXCEPTION(DatabaseError, dm_->ADOCon.execute("SELECT * FROM ZEM_USERS"));
}

// Nothing is typed between the presses: the second one works with the login and password still in
// the fields, and with no new password given.
void DeskOverServerTest::askedSignsInWithoutAChangeAtTheSecondPress()
{
    signIn("asked", "asked1");
    QVERIFY(window_->ChangePanelOpen);
    window_->SpeedButton3Click();
    window_->SpeedButton2Click();
    QCOMPARE(window_->result(), int(QDialog::Accepted));
}

// The first press only opens the change panel; the second, with both new password fields filled
// alike, changes the password and signs in.
void DeskOverServerTest::aChangedPasswordIsTheOneThatSignsIn()
{
    signIn("novice", "novice1");
    type("Edit1", "novice_2");
    type("Edit2", "novice_2");
    window_->SpeedButton2Click();
    QCOMPARE(window_->result(), int(QDialog::Accepted));

    // A second window on the same folder reads the same settings file and so reaches the same
    // served demo, where the change must have been stored. The old password has to fail first,
    // then the new one passes in that same window.
    TForm8 later(program_->path());
    later.findChild<QLineEdit*>("Login_Edit")->setText("novice");
    later.findChild<QLineEdit*>("Password_Edit")->setText("novice1");
    later.SpeedButton2Click();
    QCOMPARE(later.findChild<MessageLabel*>("RzLabel1")->message(), kWrongLogin);
    later.findChild<QLineEdit*>("Password_Edit")->setText("novice_2");
    later.SpeedButton2Click();
    QCOMPARE(later.result(), int(QDialog::Accepted));
}

// returnRows counts the sheet's return rows after the run, not the rows added: 106 already had its
// row and still ends with 1, and 109, issued twice, gets a single one. A warning alone does not
// stop a sheet: 104 to 106 warn and are still prepared, while 107 and 108 are not.
void DeskOverServerTest::everyDemoSheetMeetsItsOutcome_data()
{
    QTest::addColumn<int>("sheet");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<bool>("prepared");
    QTest::addColumn<int>("returnRows");
    QTest::newRow("101 issued today") << 101 << QStringList{} << true << 1;
    QTest::newRow("102 issued 3 days ago") << 102 << QStringList{} << true << 1;
    QTest::newRow("103 the last day") << 103 << QStringList{} << true << 1;
    QTest::newRow("104 overdue") << 104 << QStringList{kOverdue} << true << 1;
    QTest::newRow("105 overdue") << 105 << QStringList{kOverdue} << true << 1;
    QTest::newRow("106 already returned") << 106 << QStringList{kAlreadyReturned} << true << 1;
    QTest::newRow("107 never issued") << 107 << QStringList{kNotIssued} << false << 0;
    QTest::newRow("108 no right") << 108 << QStringList{kNoRight} << false << 0;
    QTest::newRow("109 issued twice") << 109 << QStringList{} << true << 1;
}
void DeskOverServerTest::everyDemoSheetMeetsItsOutcome()
{
    QFETCH(int, sheet);
    QFETCH(QStringList, warnings);
    QFETCH(bool, prepared);
    QFETCH(int, returnRows);
    signInAsClerk();
    QStringList shown;
    ReturnRegistration registration(*dm_, [] { return QDateTime::currentDateTime(); });
    registration.warn = [&shown](const QString& text) { shown << text; };
    // Answers yes for overdue sheets, which is why 104 and 105 go on to a return row after their
    // warning.
    registration.registerOverdue = [] { return true; };
    QCOMPARE(registration.run(QString::number(sheet), window_->SessionUserId()), prepared);
    QCOMPARE(shown, warnings);
    QCOMPARE(
        server_.scalar(QStringLiteral("SELECT count(*) FROM pas_rot_ret WHERE ret = %1").arg(sheet))
            .toInt(),
        returnRows);
    if (!prepared)
        return;
    // A prepared sheet leaves its grade record open with the sheet number already filled in. That
    // value is in the dataset only; the database gets it from SaveGradeRecord().
    QCOMPARE(dm_->ADO_SP_Sort.field("id_mark_mag").asInteger(), sheet);
    QCOMPARE(dm_->ADO_SP_Sort.field("p35").asString(), QString::number(sheet));
}

void DeskOverServerTest::aSaveWritesTheGradeRecordAndItsAuditRows()
{
    signInAsClerk();
    StartHistory(
        *dm_, [] { return QStringLiteral("clerk"); }, QStringLiteral("WORKSTATION"));
    ReturnRegistration registration(*dm_, [] { return QDateTime::currentDateTime(); });
    registration.warn = [](const QString&) {};
    QVERIFY(registration.run(QStringLiteral("101"), window_->SessionUserId()));
    // The mark is set by its text, while mark_mag stores id_estimation; the query after the save
    // therefore joins estimation to get the text back.
    dm_->ADO_SP_Sort.field("estimation").setValue(QStringLiteral("отлично"));
    QCOMPARE(SaveGradeRecord(dm_->ADO_SP_Sort), GradeRecordSave::Saved);

    QCOMPARE(server_
                 .scalar("SELECT p31 FROM estimation JOIN mark_mag USING (id_estimation) "
                         "WHERE id_mark_mag = 101")
                 .toString(),
             QStringLiteral("отлично"));
    QCOMPARE(server_.scalar("SELECT p35 FROM mark_mag WHERE id_mark_mag = 101").toString(),
             QStringLiteral("101"));
    QCOMPARE(server_.scalar("SELECT date(p36) FROM mark_mag WHERE id_mark_mag = 101").toString(),
             QDate::currentDate().toString(Qt::ISODate));
    // One row per changed field: the mark, the sheet number, the date and the form.
    QCOMPARE(server_.scalar("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 4);
    // Counts the rows with a wrong user or workstation, so 0 is the good result. It means
    // something only because the check above has found the four rows.
    QCOMPARE(server_
                 .scalar("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101 AND "
                         "(ZEM_User <> 'clerk' OR comp NOT LIKE 'WORKSTATION%')")
                 .toInt(),
             0);
    QCOMPARE(server_
                 .scalar("SELECT descr FROM ZEM_LOG WHERE row_id = 101 AND descr LIKE "
                         "'%\"p35\"%'")
                 .toString(),
             QStringLiteral("Поле \"p35\" изменило значение \"NULL\" на \"101\"."));
    // The server's own history keeps the save under the clerk's database login, in the
    // transaction of its audit rows.
    QCOMPARE(server_
                 .scalar("SELECT count(*) FROM mark_mag_history h JOIN ZEM_USERS u ON "
                         "u.db_login = h.db_login WHERE h.id_mark_mag = 101 AND u.login = 'clerk'")
                 .toInt(),
             1);
    // The save's single history row joins each of the four audit rows that share its transaction,
    // giving 4; an audit row written in another transaction would lower the count.
    QCOMPARE(server_
                 .scalar("SELECT count(*) FROM ZEM_LOG l JOIN mark_mag_history h ON "
                         "h.db_transaction = l.db_transaction AND h.id_mark_mag = l.row_id "
                         "WHERE l.row_id = 101 AND l.db_login = h.db_login")
                 .toInt(),
             4);
}

// A refused audit row rolls the grade record's write back on the server as well.
void DeskOverServerTest::aRefusedAuditRowLeavesNothingOfTheSave()
{
    // Only the audit row that names p35 is refused. The rows for the other fields would be
    // accepted, so finding none of them afterwards shows that the whole save was undone.
    server_.refuseAuditRows(QStringLiteral("%\"p35\"%"), QStringLiteral("audit refused"));
    signInAsClerk();
    StartHistory(
        *dm_, [] { return QStringLiteral("clerk"); }, QStringLiteral("WORKSTATION"));
    ReturnRegistration registration(*dm_, [] { return QDateTime::currentDateTime(); });
    registration.warn = [](const QString&) {};
    QVERIFY(registration.run(QStringLiteral("101"), window_->SessionUserId()));
    dm_->ADO_SP_Sort.field("estimation").setValue(QStringLiteral("отлично"));
    try {
        SaveGradeRecord(dm_->ADO_SP_Sort);
        QFAIL("the refused audit row did not reach the save");
    } catch (const DatabaseError& e) {
        QVERIFY2(e.message().contains("audit refused"), qPrintable(e.message()));
    }
    QVERIFY(server_.scalar("SELECT p35 FROM mark_mag WHERE id_mark_mag = 101").isNull());
    QCOMPARE(server_.scalar("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 0);
    // The dataset stays in Edit with the chosen mark, so the save below can be repeated without
    // registering the sheet again.
    QCOMPARE(dm_->ADO_SP_Sort.state(), DatasetState::Edit);

    server_.acceptAuditRows();
    QCOMPARE(SaveGradeRecord(dm_->ADO_SP_Sort), GradeRecordSave::Saved);
    QCOMPARE(server_.scalar("SELECT p35 FROM mark_mag WHERE id_mark_mag = 101").toString(),
             QStringLiteral("101"));
    // Four rows and not more: the refused attempt added nothing to those of the repeated save.
    QCOMPARE(server_.scalar("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 4);
}

// Two workstations on one grade record: A reads sheet 101 and chooses a mark; B, signed in
// with the same database login on a connection of its own, reads the record, saves another
// mark and its audit rows; then A saves. A's save writes nothing, neither the record nor
// audit rows, A is told so and the record is dropped; B's mark and B's four rows stand.
void DeskOverServerTest::aSaveOverAnotherWorkstationsSaveWritesNothing()
{
    signInAsClerk();
    StartHistory(
        *dm_, [] { return QStringLiteral("A"); }, QStringLiteral("WORKSTATION-A"));
    ReturnRegistration registration(*dm_, [] { return QDateTime::currentDateTime(); });
    registration.warn = [](const QString&) {};
    QVERIFY(registration.run(QStringLiteral("101"), window_->SessionUserId()));
    StoredProcedure& ours = dm_->ADO_SP_Sort;
    ours.field("estimation").setValue(QStringLiteral("отлично"));

    {
        TDM_PR other;
        // Keeps the global pointer on A's module while the second one exists, so that code going
        // through DM_PR does not land on B's.
        DM_PR = dm_.get();
        other.ADOCon.setConnectionString(dm_->ADOCon.connectionString());
        other.ADOCon.open();
        // StopHistory() names no module: the history is one for the whole program. B's therefore
        // takes the place of A's here, is stopped while B's module still lives, and A's is started
        // again after the block.
        StartHistory(
            other, [] { return QStringLiteral("B"); }, QStringLiteral("WORKSTATION-B"));
        StoredProcedure& theirs = other.ADO_SP_Sort;
        theirs.parameter("@id_mark_mag").value = 101;
        theirs.open();
        theirs.edit();
        theirs.field("estimation").setValue(QStringLiteral("хорошо"));
        // B opens the procedure directly, without ReturnRegistration, so the sheet number, date
        // and form are set by hand. With the mark that makes four changed fields, hence B's four
        // audit rows.
        theirs.field("p35").setAsString(QStringLiteral("101"));
        theirs.field("p36").setAsDateTime(QDateTime::currentDateTime());
        theirs.field("id_f_est").setAsInteger(2);
        QCOMPARE(SaveGradeRecord(theirs), GradeRecordSave::Saved);
        StopHistory();
    }
    StartHistory(
        *dm_, [] { return QStringLiteral("A"); }, QStringLiteral("WORKSTATION-A"));
    const QString mark = QStringLiteral("SELECT p31 FROM estimation JOIN mark_mag USING "
                                        "(id_estimation) WHERE id_mark_mag = 101");
    // Fixes the state before A's save; the same mark and count are checked again after it.
    QCOMPARE(server_.scalar(mark).toString(), QStringLiteral("хорошо"));
    QCOMPARE(server_.scalar("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 4);

    try {
        SaveGradeRecord(ours);
        QFAIL("the save over another workstation's save went through");
    } catch (const DatabaseError& e) {
        QCOMPARE(e.message(), kGradeRecordChangedText);
    }
    // Unlike after a refused audit row, the record is closed rather than kept in Edit: A's values
    // were read before B's save, so A has to read the record anew.
    QVERIFY(!ours.active());
    QCOMPARE(server_.scalar(mark).toString(), QStringLiteral("хорошо"));
    QCOMPARE(server_.scalar("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 4);
    // Four rows in all and four by B leave none by A; the single history row below says the same
    // of the record itself.
    QCOMPARE(server_.scalar("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101 AND ZEM_User = 'B'")
                 .toInt(),
             4);
    QCOMPARE(
        server_.scalar("SELECT count(*) FROM mark_mag_history WHERE id_mark_mag = 101").toInt(), 1);
}
