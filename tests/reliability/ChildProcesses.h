#pragma once

#include "WorkstationReport.h"

#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QString>

// Another process that holds the exclusive lock of an embedded database file: the lock is held
// once the constructor returns, and until release() or the end of the object.
class LockHolder {
public:
    explicit LockHolder(const QString& databasePath);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void release();

private:
    QProcess process_;
};

// Where the workstations wait for each other at the overdue question, and how many they are.
struct WorkstationMeeting {
    QString folder;
    int workstations = 0;
};

// One workstation program (workstation.cpp) registering and saving a list of sheets.
class WorkstationProcess {
public:
    WorkstationProcess(const QString& folder, const QString& connectionString, int userId,
                       const WorkstationMeeting& meeting, const QList<int>& sheets);
    ~WorkstationProcess();
    WorkstationProcess(const WorkstationProcess&) = delete;
    WorkstationProcess& operator=(const WorkstationProcess&) = delete;

    // True once the workstation has signed in and waits for go().
    bool waitUntilReady(QDeadlineTimer deadline);
    void go();
    // True when the program ended by itself with exit code 0 before the deadline.
    bool waitUntilFinished(QDeadlineTimer deadline);

    // The sheets' reports, in the order printed; a line that is no report fails the parse and
    // is named in problems().
    const QList<SheetOutcome>& outcomes() const { return outcomes_; }
    QString problems() const { return problems_; }

private:
    void readReports();

    QProcess process_;
    QList<SheetOutcome> outcomes_;
    QString problems_;
};
