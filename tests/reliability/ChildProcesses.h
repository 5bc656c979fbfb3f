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

// One sign-in attempt (sign-in-attempt.cpp) from a workstation of its own: it connects under
// the bootstrap login, and calls GET_USER once go() is said.
class SignInAttemptProcess {
public:
    SignInAttemptProcess(const QString& folder, const QString& bootstrapConnectionString,
                         const QString& login, const QString& passwordDigest);
    ~SignInAttemptProcess();
    SignInAttemptProcess(const SignInAttemptProcess&) = delete;
    SignInAttemptProcess& operator=(const SignInAttemptProcess&) = delete;

    // True once the workstation has connected and waits for go().
    bool waitUntilReady(QDeadlineTimer deadline);
    void go();
    // True when the attempt was answered before the deadline; then message() is column 4 of
    // the answer, or "error: " and the error's text.
    bool waitUntilAnswered(QDeadlineTimer deadline);
    QString message() const { return message_; }
    // How long the call of GET_USER took, for measurements only.
    qint64 milliseconds() const { return milliseconds_; }
    QString problems() const { return problems_; }

private:
    QProcess process_;
    QString message_;
    qint64 milliseconds_ = -1;
    QString problems_;
};
