/*
 * Plays a clerk's round three ways, through the data layer, the main window and the bare floor
 * session, and times each step. Each round signs in once, then registers and saves the sheets in
 * turn. In the first two, the checks and the choice of a new mark fall between the timed parts, so
 * they add nothing to the figures. Message boxes go through one script shared by the process,
 * which has to be told of a box before the step that shows it.
 */
#include "DeskRounds.h"

#include "FloorSession.h"
#include "Machine.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/GradeRecordSave.h"
#include "desk/Unit1.h"
#include "history/AuditLog.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "platform/ModalResult.h"
#include "platform/Workstation.h"
#include "signin/Unit10.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <memory>

namespace {

constexpr int kComputerNameLength = 100;

// Answers the message boxes the bench expects; any other box fails the step that showed it.
class ExpectedBoxes {
public:
    // The script runs for as long as the object lives, so that it also ends when a step throws.
    // Copying is ruled out because the copy's destructor would end the script under the original.
    ExpectedBoxes() { MessageBoxScript::begin(); }
    ~ExpectedBoxes() { MessageBoxScript::end(); }
    ExpectedBoxes(const ExpectedBoxes&) = delete;
    ExpectedBoxes& operator=(const ExpectedBoxes&) = delete;

    void expectYes(const QString& text = {}) { MessageBoxScript::expect(MessageAnswer::Yes, text); }
    void check(const QString& step)
    {
        // Ending the script is what yields its problems. It is begun again before the throw, so
        // that the next step starts with a new script and the destructor finds one to end.
        const QStringList problems = MessageBoxScript::end();
        MessageBoxScript::begin();
        if (!problems.isEmpty())
            throw Error(QStringLiteral("%1: %2").arg(step, problems.join(QStringLiteral("; "))));
    }
};

Step registrationStep(qsizetype index)
{
    return index == 0 ? Step::FirstRegistration : Step::LaterRegistration;
}

// A registration or a save, timed, its statements counted and its own peak memory noted; the
// process's peak so far is kept before the step's starts.
void measureAtTheDesk(StepFigures& step, ScaleFigures& figures, const Connection& connection,
                      const std::function<void()>& work, const LinkMeter& link = {})
{
    // The order matters: restarting wipes the peak so far, so that is saved first. If sign-in
    // reached 180 MB and the step reaches 150 MB, peakResidentKb keeps 180 and peakAtTheDeskKb
    // gets 150. The step's own peak enters peakResidentKb only at the next call.
    figures.peakResidentKb = std::max(figures.peakResidentKb, peakResidentKb());
    restartPeakResident();
    measure(step, connection, work, link);
    figures.peakAtTheDeskKb = std::max(figures.peakAtTheDeskKb, peakResidentKb());
}

// Holds its own copy of the session's login and number, as the sign-in window is gone once signIn
// returns.
struct Clerk {
    QString login;
    int userId = 0;
};

// The sign-in button of a fresh sign-in window, pressed with the bench clerk's login typed.
Clerk signIn(TDM_PR& dm, const QString& programFolder, Path path, ScaleFigures& figures,
             const LinkMeter& link = {})
{
    // The edits are found by object name, and findChild gives null for a name the window lacks, so
    // these names have to follow the form's.
    TForm8 window(programFolder);
    window.findChild<QLineEdit*>(QStringLiteral("Login_Edit"))
        ->setText(QString::fromLatin1(kBenchClerkLogin));
    window.findChild<QLineEdit*>(QStringLiteral("Password_Edit"))
        ->setText(QString::fromLatin1(kBenchClerkPassword));
    // Only the button press is timed; building the window and filling in the edits happen before.
    // The plain measure is used, so the memory of signing in is not counted as a step at the desk.
    measure(
        figures.at(Step::SignIn, path), dm.ADOCon, [&] { window.SpeedButton2Click(); }, link);
    // A refused sign-in throws here, with the window's own message, since the later steps need a
    // signed-in clerk.
    if (window.result() != QDialog::Accepted)
        throw Error(
            QStringLiteral("The bench clerk was not signed in: %1")
                .arg(window.findChild<MessageLabel*>(QStringLiteral("RzLabel1"))->message()));
    return {window.SessionLogin(), window.SessionUserId()};
}

// The clerk's choice in the grid: the first mark the record's kind allows other than its own.
void chooseNewMark(TDM_PR& dm)
{
    // The current mark is compared by its id, but the choice is written to the field `estimation`,
    // from the list's p31. The list stays on the chosen row.
    Field& mark = dm.ADO_SP_Sort.field(QStringLiteral("id_estimation"));
    Query& marks = dm.ADOQ_estimation;
    for (marks.first(); !marks.eof(); marks.next()) {
        const QVariant allowed = marks.field(QStringLiteral("id_estimation")).value();
        if (!sameValue(allowed, mark.value())) {
            dm.ADO_SP_Sort.field(QStringLiteral("estimation"))
                .setValue(marks.field(QStringLiteral("p31")).value());
            return;
        }
    }
    // Reached when the list is empty or holds only the present mark; a save without a change would
    // not be the step the bench means to time.
    throw Error(QStringLiteral("The record's kind of assessment allows no other mark."));
}

void checkReady(TDM_PR& dm, const BenchSheet& sheet, const QString& lastWarning)
{
    // The Edit state is the sign that registration went through. The warning only explains a
    // failure and is not itself treated as one.
    if (dm.ADO_SP_Sort.state() != DatasetState::Edit)
        throw Error(
            QStringLiteral("Sheet %1 was not registered: %2").arg(sheet.number).arg(lastWarning));
}

} // namespace

void runDataLayerRound(const QString& programFolder, const QList<BenchSheet>& sheets, Path path,
                       ScaleFigures& figures)
{
    // Declared before the data module, and so destroyed after it: boxes stay scripted while the
    // module is torn down.
    ExpectedBoxes boxes;
    TDM_PR dm;
    const Clerk clerk = signIn(dm, programFolder, path, figures);
    boxes.check(QStringLiteral("sign-in"));
    // Follows the sign-in because it needs the clerk's login, of which the lambda keeps its own
    // copy.
    StartHistory(
        dm, [login = clerk.login] { return login; }, ComputerName(kComputerNameLength));
    ReturnRegistration registration(dm, [] { return QDateTime::currentDateTime(); });
    QString lastWarning;
    registration.warn = [&](const QString& text) { lastWarning = text; };
    // Overdue sheets are accepted here without a message box, so this round need not look at
    // `overdue` as the window round does.
    registration.registerOverdue = [] { return true; };
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        const QString number = QString::number(sheets[i].number);
        measureAtTheDesk(figures.at(registrationStep(i), path), figures, dm.ADOCon,
                         [&] { registration.run(number, clerk.userId); });
        checkReady(dm, sheets[i], lastWarning);
        chooseNewMark(dm);
        // As the desk saves, in one transaction with the audit rows.
        measureAtTheDesk(figures.at(Step::Save, path), figures, dm.ADOCon, [&] {
            // Thrown inside the timed work, so that a failed save leaves no time among the
            // figures.
            if (SaveGradeRecord(dm.ADO_SP_Sort) != GradeRecordSave::Saved)
                throw Error(QStringLiteral("Sheet %1 was not saved").arg(sheets[i].number));
        });
    }
    // The history was started on dm, so it is stopped while dm still exists.
    StopHistory();
}

void runWindowRound(const QString& programFolder, const QList<BenchSheet>& sheets,
                    ScaleFigures& figures, Path path, const LinkMeter& link)
{
    ExpectedBoxes boxes;
    TDM_PR dm;
    // The steps hold references to dm, the figures and the link and are called by the window, so
    // all of these must outlive it; dm is declared first for that reason.
    MainWindowSteps steps;
    steps.signIn = [&](TForm1& form) {
        const Clerk clerk = signIn(dm, programFolder, path, figures, link);
        form.SessionLogin = clerk.login;
        form.SessionUserId = clerk.userId;
        // Always mrOk, because a refused sign-in has already thrown in signIn.
        return int(mrOk);
    };
    steps.startHistory = [&](TForm1& form) {
        // Reads the login from the form at each call, unlike the data layer round, which keeps a
        // copy.
        StartHistory(
            dm, [&form] { return form.SessionLogin; }, form.ComputerName);
    };
    steps.stopHistory = [] { StopHistory(); };
    TForm1 window(steps);
    boxes.check(QStringLiteral("sign-in"));
    window.show();
    // The first registration is timed with the window already on screen, so that showing it is not
    // charged to that step.
    if (!QTest::qWaitForWindowExposed(&window))
        throw Error(QStringLiteral("The main window was not shown."));
    auto* sheetEdit = window.findChild<QLineEdit*>(QStringLiteral("Edit2"));
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        sheetEdit->setText(QString::number(sheets[i].number));
        // The question comes up inside the timed key press, so its answer has to be scripted
        // beforehand, and only for overdue sheets: the script is checked after every step.
        if (sheets[i].overdue)
            boxes.expectYes(RegistrationText::kOverdueQuestion);
        measureAtTheDesk(
            figures.at(registrationStep(i), path), figures, dm.ADOCon,
            [&] {
                QTest::keyClick(sheetEdit, Qt::Key_Return);
                // Handles the events the key press left in the queue, such as repaints, so that
                // their time belongs to the step.
                QCoreApplication::processEvents();
            },
            link);
        // Checked before the record's state, so that an unexpected box is reported as such and not
        // as a sheet that failed to register.
        boxes.check(QStringLiteral("registration of sheet %1").arg(sheets[i].number));
        checkReady(dm, sheets[i],
                   window.findChild<MessageLabel*>(QStringLiteral("Label1"))->message());
        chooseNewMark(dm);
        // Each save asks for confirmation, whether or not the sheet was overdue.
        boxes.expectYes();
        measureAtTheDesk(
            figures.at(Step::Save, path), figures, dm.ADOCon,
            [&] {
                window.Save_BtnClick();
                QCoreApplication::processEvents();
            },
            link);
        boxes.check(QStringLiteral("save of sheet %1").arg(sheets[i].number));
    }
}

void runFloorRound(const QString& databasePath, const QList<BenchSheet>& sheets, Path path,
                   ScaleFigures& figures)
{
    FloorSession floor(databasePath);
    // This form of measure takes no connection, so floor steps get times but no statement or link
    // counts, and no memory is noted.
    measure(figures.at(Step::SignIn, path), [&] { floor.signIn(); });
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        // The flag passed on marks the first sheet, the same one registrationStep files under
        // FirstRegistration.
        measure(figures.at(registrationStep(i), path),
                [&] { floor.registerSheet(sheets[i].number, i == 0); });
        measure(figures.at(Step::Save, path), [&] { floor.save(sheets[i].number); });
    }
}
