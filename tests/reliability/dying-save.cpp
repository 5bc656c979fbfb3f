// A workstation that dies (SIGKILL, as a power cut or a killed process) at one step of the
// save of a grade record, for the test that no grade change outlives its audit rows: it signs
// in, registers the sheet, chooses the mark and saves as the desk does, and kills itself at
// the step named.
//
// Usage: dying-save <database folder> <connection string> <clerk's user id> <sheet> <step>
// step: "before-update" (the transaction begun, the grade record not yet written),
// "before-row-N" (the grade record written, audit row N, from 1, not yet), "before-commit"
// (every row written, not yet committed) or "never" (the save goes through; prints "saved").
#include "data/DM.h"
#include "data/Error.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"
#include "history/AuditLog.h"
#include "history/log_u.h"

#include <QCoreApplication>
#include <QDateTime>
#include <csignal>
#include <iostream>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

[[noreturn]] void die()
{
#ifdef Q_OS_WIN
    // Windows' kill: the process ends at once, nothing of it runs on. An NTSTATUS error code
    // is what a crashed process leaves, and what QProcess reports as a crash.
    TerminateProcess(GetCurrentProcess(), 0xC0000409);
#else
    std::raise(SIGKILL);
#endif
    std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 6) {
        std::cerr << "usage: dying-save <folder> <connection string> <user id> <sheet> <step>\n";
        return 2;
    }
    const QString step = arguments[5];
    try {
        TDM_PR dm;
        dm.ADOCon.setFileFolder(arguments[1]);
        dm.ADOCon.setConnectionString(arguments[2]);
        dm.ADOCon.open();
        dm.ADOCon.setDateFormatDmy();
        dm.ADOQ_t_fio.open();
        // Set before the history, which calls them around its own work.
        dm.ADO_SP_Sort.BeforePost = [&step](Dataset&) {
            if (step == u"before-update")
                die();
        };
        dm.ADO_SP_Sort.AfterPost = [&step](Dataset&) {
            if (step == u"before-commit")
                die();
        };
        StartHistory(
            dm, [] { return QStringLiteral("clerk"); }, QStringLiteral("WORKSTATION"));
        const TADOUpdateHistoryExec::ExecuteEvent write = HistoryRecorder->OnExecute;
        HistoryRecorder->OnExecute = [write, &step](PendingAuditRows& pending) {
            for (size_t i = 0; i < pending.size(); ++i) {
                if (step == QStringLiteral("before-row-%1").arg(i + 1))
                    die();
                PendingAuditRows one{pending[i]};
                write(one);
            }
        };
        ReturnRegistration registration(dm, [] { return QDateTime::currentDateTime(); });
        registration.warn = [](const QString&) {};
        registration.registerOverdue = [] { return true; };
        if (!registration.run(arguments[4], arguments[3].toInt())) {
            std::cerr << "the registration refused the sheet\n";
            return 1;
        }
        dm.ADO_SP_Sort.field(QStringLiteral("estimation")).setValue(QStringLiteral("хорошо"));
        if (SaveGradeRecord(dm.ADO_SP_Sort) != GradeRecordSave::Saved) {
            std::cerr << "the edit was dropped\n";
            return 1;
        }
        StopHistory();
    } catch (const Error& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    std::cout << "saved" << std::endl;
    return 0;
}
