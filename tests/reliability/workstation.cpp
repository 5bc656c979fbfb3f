// One clerk's workstation without windows, for the tests of several workstations on one
// database: it signs in to an embedded database, says "ready", waits for "go" on its input,
// then registers each sheet of its list and saves the mark "хорошо" as the desk does (the grade
// record and its audit rows in one transaction), with the
// change history attached. It answers Yes to the overdue question, but only once all the
// workstations that work on the sheet have been asked it (or a few seconds have passed): so
// all of them have found the sheet not yet returned, and all of them go on to record its
// return at the same moment.
//
// Usage: workstation <database folder> <connection string> <clerk's user id>
//                    <meeting folder> <workstations> <sheet>...
//
// For every sheet it prints one line, fields separated by tabs (see WorkstationReport.h):
//   <sheet> <outcome> <audit rows> <warnings, " | " between them> <error text>
// outcome: "saved" (the record was prepared and saved; audit rows is the number of rows the
// save handed to the audit writer), "refused" (the registration stopped with a warning) or
// "error" (a database error, whose text follows).
#include "Waits.h"
#include "WorkstationReport.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"
#include "history/AuditLog.h"
#include "history/log_u.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QThread>
#include <iostream>
#include <memory>
#include <string>

namespace {

const QString kMark = QStringLiteral("хорошо");
// How long a workstation waits for the others at the overdue question.
const int kMeetingMs = scaledWaitMs(10000);
constexpr int kMeetingPollMs = 2;

// Where the workstations meet: a folder in which each one that reached a sheet's question
// leaves a file named after the sheet and itself.
struct Meeting {
    QString folder;
    int workstations = 0;
};

// Waits until every workstation has reached the overdue question of the sheet.
void meet(const Meeting& meeting, int sheet)
{
    const QDir folder(meeting.folder);
    QFile arrived(folder.filePath(
        QStringLiteral("%1-%2").arg(sheet).arg(QCoreApplication::applicationPid())));
    arrived.open(QIODevice::WriteOnly);
    const QStringList sameSheet{QStringLiteral("%1-*").arg(sheet)};
    const QDeadlineTimer deadline(kMeetingMs);
    while (folder.entryList(sameSheet, QDir::Files).size() < meeting.workstations &&
           !deadline.hasExpired())
        QThread::msleep(kMeetingPollMs);
}

void signIn(TDM_PR& dm, const QString& folder, const QString& connectionString)
{
    dm.ADOCon.setFileFolder(folder);
    dm.ADOCon.setConnectionString(connectionString);
    dm.ADOCon.open();
    dm.ADOCon.setDateFormatDmy();
    dm.ADOQ_t_fio.open();
    dm.ADOQ_t_fio.sortBy(QStringLiteral("t_fio"));
}

// Attaches the change history as the main window does, and counts the rows that each save
// hands to the audit writer into `described`.
void startCountedHistory(TDM_PR& dm, qsizetype& described)
{
    StartHistory(
        dm, [] { return QStringLiteral("clerk"); }, QStringLiteral("WORKSTATION"));
    const TADOUpdateHistoryExec::ExecuteEvent write = HistoryRecorder->OnExecute;
    HistoryRecorder->OnExecute = [write, &described](PendingAuditRows& pending) {
        described = static_cast<qsizetype>(pending.size());
        write(pending);
    };
}

SheetOutcome registerAndSave(TDM_PR& dm, int userId, const Meeting& meeting, int sheet,
                             const qsizetype& described)
{
    SheetOutcome outcome;
    outcome.sheet = sheet;
    ReturnRegistration registration(dm, [] { return QDateTime::currentDateTime(); });
    registration.warn = [&outcome](const QString& text) { outcome.warnings << text; };
    registration.registerOverdue = [&meeting, sheet] {
        meet(meeting, sheet);
        return true;
    };
    try {
        if (!registration.run(QString::number(sheet), userId)) {
            outcome.kind = SheetOutcome::Refused;
            return outcome;
        }
        dm.ADO_SP_Sort.field(QStringLiteral("estimation")).setValue(kMark);
        if (SaveGradeRecord(dm.ADO_SP_Sort) == GradeRecordSave::Saved) {
            outcome.kind = SheetOutcome::Saved;
        } else {
            outcome.kind = SheetOutcome::Failed;
            outcome.error = kEditDroppedText;
        }
    } catch (const Error& error) {
        outcome.kind = SheetOutcome::Failed;
        outcome.error = error.message();
    }
    outcome.auditRows = described;
    return outcome;
}

bool waitForGo()
{
    std::string line;
    return std::getline(std::cin, line) && line == "go";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 7) {
        std::cerr << "usage: workstation <folder> <connection string> <user id> "
                     "<meeting folder> <workstations> <sheet>...\n";
        return 2;
    }
    QTextStream out(stdout);
    TDM_PR dm;
    qsizetype described = 0;
    try {
        signIn(dm, arguments[1], arguments[2]);
    } catch (const Error& error) {
        std::cerr << "sign-in failed: " << error.what() << '\n';
        return 1;
    }
    startCountedHistory(dm, described);
    out << "ready" << Qt::endl;
    if (!waitForGo()) {
        StopHistory();
        return 1;
    }
    const int userId = arguments[3].toInt();
    const Meeting meeting{arguments[4], arguments[5].toInt()};
    for (qsizetype i = 6; i < arguments.size(); ++i) {
        described = 0;
        out << reportLine(registerAndSave(dm, userId, meeting, arguments[i].toInt(), described))
            << Qt::endl;
    }
    StopHistory();
    return 0;
}
