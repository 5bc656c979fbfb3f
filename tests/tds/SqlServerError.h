#pragma once

#include <QString>
#include <stdexcept>

// A refusal as SQL Server sends it: its message number, state, severity and text. Errors of
// a statement that changes rows are followed by SQL Server's notice 3621.
struct SqlServerError : std::runtime_error {
    SqlServerError(int number, int state, int severity, const QString& text)
        : std::runtime_error(text.toStdString())
        , number(number)
        , state(state)
        , severity(severity)
        , text(text)
    {
    }

    int number;
    int state;
    int severity;
    QString text;
    // Raised by a trigger: SQL Server then ends the batch, rolls the transaction back and
    // follows the error with its 3616.
    bool raisedInTrigger = false;

    // SQL Server ends the statement, not the batch or the connection, after these.
    bool endsTheStatement() const
    {
        return number == 2627 || number == 2601 || number == 547 || number == 515;
    }
};

namespace sqlserver {

constexpr int kLoginFailed = 18456;
constexpr int kAccountDisabled = 18470;
constexpr int kTriggerEndedTheBatch = 3616;
constexpr int kCannotOpenDatabase = 4060;
constexpr int kStatementTerminated = 3621;
constexpr int kPermissionDenied = 229;
constexpr int kLockTimeout = 1222;
constexpr int kDeadlockVictim = 1205;

SqlServerError loginFailed(const QString& login);
SqlServerError accountDisabled(const QString& login);
SqlServerError cannotOpenDatabase(const QString& database);
// SQL Server's text for a refusal of the given number, as the reliability tests inject it.
SqlServerError refusal(int number);

} // namespace sqlserver
