#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

class TDM_PR;

// The registration of a returned exam sheet: the clerk's right to it, its issue, an earlier
// return and the day limit; then the return is recorded and the sheet's grade record is
// opened, prepared for the mark. It talks to the clerk only through the two callbacks.
class ReturnRegistration {
public:
    using Clock = std::function<QDateTime()>;

    ReturnRegistration(TDM_PR& dataModule, Clock now);

    // A warning for the message line.
    std::function<void(const QString&)> warn;
    // Asked when the sheet is overdue; true registers it all the same.
    std::function<bool()> registerOverdue;

    // Runs the registration of the sheet typed as `sheetText` for the clerk `userId`.
    // True when the grade record is open in edit state, ready for the mark.
    bool run(const QString& sheetText, int userId);

private:
    void prepareReturnRead(int sheet);
    bool wasReturned(int sheet);
    void recordReturn(int sheet, bool& alreadyReturned);
    void openGradeRecord(int sheet);
    // Narrows the mark list to the record's kind of assessment and reads what showing the
    // record asks of the other lookups.
    void showGradeRecord();
    void prepareForMark(const QString& sheetText);

    TDM_PR& dm_;
    Clock now_;
};

// The warnings of the registration, as the message line shows them.
namespace RegistrationText {
inline const QString kNoRight =
    QStringLiteral("У вас нет прав регистрировать этот экзаменационный лист!");
inline const QString kNotIssued = QStringLiteral(
    "Данный экзаменационный лист не был зарегистрирован при выдаче!\rРегистрации не будет!");
inline const QString kAlreadyReturned =
    QStringLiteral("Данный экзаменационный лист уже зарегистрирован в базе денных!");
inline const QString kOverdue = QStringLiteral("Данный экзаменационный лист просрочен!");
inline const QString kOverdueQuestion =
    QStringLiteral("Данный экзаменационный лист просрочен!\rВы хотите зарегистрировать данный "
                   "экзаменационный лист?");
inline const QString kNotASheetNumber =
    QStringLiteral("Номер экзаменационного листа — целое число от 1 до 2147483647.");
} // namespace RegistrationText
