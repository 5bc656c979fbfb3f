/*
 * Turns a sign-in attempt into the server's parameters, and the answer into a row and then a
 * decision. The functions keep no state; the attempt number comes from the caller.
 */
#include "Verification.h"

#include "PasswordDigest.h"
#include "data/Dataset.h"
#include "data/Error.h"

namespace {

const QString kTooFewColumns = QStringLiteral(
    "Сервер ответил на проверку входа %1 столбцами вместо 6. Обратитесь к администратору.");
constexpr int kAnswerColumns = 6;
constexpr int kUpdateDemanded = 2;
constexpr int kAskedBelow = 20;

} // namespace

QList<QVariant> VerificationParameters(const VerificationRequest& request)
{
    // Null, not emptiness, marks a plain sign-in: an empty but non-null new password is digested
    // and sent with "34".
    const bool changing = !request.newPassword.isNull();
    return {request.login,
            PasswordDigest(request.password),
            changing ? QVariant(PasswordDigest(request.newPassword)) : QVariant(),
            request.programRelease,
            request.address,
            request.computerName,
            request.login,
            QStringLiteral("0"),
            changing ? QStringLiteral("34") : QStringLiteral("4")};
}

VerificationRow ReadVerificationRow(Dataset& result)
{
    // Checked before the rows, so even an empty result must have six columns; extra ones are
    // ignored.
    if (result.fieldCount() < kAnswerColumns)
        throw DatabaseError(kTooFewColumns.arg(result.fieldCount()));
    if (result.isEmpty())
        return {};
    return {result.fieldAt(0).asString(),
            result.fieldAt(1).asString(),
            static_cast<int>(result.fieldAt(2).asInteger()),
            static_cast<int>(result.fieldAt(3).asInteger()),
            result.fieldAt(4).asString(),
            static_cast<int>(result.fieldAt(5).asInteger())};
}

VerificationOutcome DecideVerification(const VerificationRow& row, std::uint8_t attemptCount)
{
    if (row.updateFlag >= kUpdateDemanded)
        return VerificationOutcome::Update;
    if (!row.message.isEmpty())
        return VerificationOutcome::Refused;
    if (row.passwordChange < 0)
        return VerificationOutcome::ChangeRequired;
    // With a login given, indicator 19 asks at attempt 1 but is accepted at attempt 2; 20 is
    // accepted at once.
    if (attemptCount == 1 && !row.login.isEmpty() && row.passwordChange < kAskedBelow)
        return VerificationOutcome::ChangeRequested;
    return VerificationOutcome::Accepted;
}
