#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <cstdint>

class Dataset;

// What a sign-in attempt asks the server's GET_USER, and how its answer is acted on.

// The typed login and passwords, and what the workstation tells about itself.
struct VerificationRequest {
    QString login;
    QString password;
    // Null for a plain sign-in; the new password of a password change.
    QString newPassword;
    QString programRelease;
    QString address;
    QString computerName;
};

// GET_USER's nine positional text parameters: login, password digest, new password digest
// (NULL for a plain sign-in), program and version, address, computer name, the login again,
// "0", and "4" for a plain sign-in or "34" for a password change.
QList<QVariant> VerificationParameters(const VerificationRequest& request);

// The server's answer, read by position; a result without rows reads as empty texts and zeros.
struct VerificationRow {
    QString login;
    QString password;
    int userId = 0;
    int passwordChange = 0;
    QString message;
    int updateFlag = 0;
};
VerificationRow ReadVerificationRow(Dataset& result);

// The first rule that applies to the answer, in this order.
enum class VerificationOutcome {
    Update,          // update flag 2 or more: the program must be updated
    Refused,         // the server's message refuses the sign-in
    ChangeRequired,  // change indicator below 0, at any attempt
    ChangeRequested, // at the first attempt, a login given and the indicator below 20
    Accepted,        // the clerk's own database login opens the session
};
VerificationOutcome DecideVerification(const VerificationRow& row, std::uint8_t attemptCount);
