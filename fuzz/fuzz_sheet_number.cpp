// The text of the sheet-number edit, whatever the clerk types, pastes or a scanner sends,
// through the registration of a returned sheet up to its first statement: text that is no
// sheet number is refused with the sheet-number warning before any statement runs, and a
// sheet number reaches the query of the clerk's right unchanged.
#include "DeskDatabase.h"
#include "Property.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/ReturnRegistration.h"

#include <QCoreApplication>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace {

const QDate kToday(2026, 12, 20);
// The longest text taken for a sheet number, leading zeros included.
constexpr qsizetype kLongestSheetText = 32;
// Sheets the clerk may register, none of them issued: their registration goes on past the
// right and stops at the issue. For every other number the clerk has no right.
const QList<int> kSheetsWithRight{1, 9, 10, 2147483647};

// The embedded database with the clerk signed in, made once for the whole run.
class Desk {
public:
    Desk()
        : application_(argumentCount_, arguments_)
        , database_(kToday)
    {
        grantRights();
        database_.signIn(dataModule_);
    }

    TDM_PR& dataModule() { return dataModule_; }
    int clerkId() const { return database_.clerkId(); }

private:
    void grantRights()
    {
        QStringList rows;
        for (const int sheet : kSheetsWithRight)
            rows << QStringLiteral("INSERT INTO mm_user VALUES (%1, %2)").arg(clerkId()).arg(sheet);
        database_.file().run(rows);
    }

    static inline int argumentCount_ = 1;
    static inline char programName_[] = "fuzz_sheet_number";
    static inline char* arguments_[] = {programName_, nullptr};

    QCoreApplication application_;
    DeskDatabase database_;
    TDM_PR dataModule_;
};

Desk& desk()
{
    static Desk desk;
    return desk;
}

// The sheet number the text stands for: 1 to 32 decimal digits of a value from 1 to INT_MAX.
std::optional<int> sheetNumberOf(const QString& text)
{
    if (text.isEmpty() || text.size() > kLongestSheetText)
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > INT_MAX)
            return std::nullopt;
    }
    if (value < 1)
        return std::nullopt;
    return static_cast<int>(value);
}

QStringList warningsOfRegistration(const QString& text)
{
    TDM_PR& dataModule = desk().dataModule();
    ReturnRegistration registration(dataModule, [] { return QDateTime(kToday, QTime(10, 15)); });
    QStringList warnings;
    registration.warn = [&warnings](const QString& warning) { warnings << warning; };
    registration.registerOverdue = []() -> bool {
        failProperty("no sheet of the run is issued, so none is overdue");
    };
    try {
        expectTrue(!registration.run(text, desk().clerkId()),
                   "no sheet of the run is issued, so none is registered");
    } catch (const Error& e) {
        failProperty("the registration of any text ends with a warning", e.message());
    }
    return warnings;
}

void checkRefused(const QStringList& warnings)
{
    expectEqual(warnings.join(u'\n'), RegistrationText::kNotASheetNumber,
                "text that is no sheet number is refused as such");
    expectTrue(!desk().dataModule().ADOQ_MM_User.active(),
               "no statement runs for text that is no sheet number");
}

void checkRightAsked(const QStringList& warnings, int sheet)
{
    Query& rights = desk().dataModule().ADOQ_MM_User;
    expectTrue(rights.active(), "the clerk's right to a sheet number is looked up");
    expectTrue(rights.parameters().size() == 2 &&
                   rights.parameters()[1].value.toLongLong() == sheet,
               "the right is looked up for the number typed");
    const QString expected = kSheetsWithRight.contains(sheet) ? RegistrationText::kNotIssued
                                                              : RegistrationText::kNoRight;
    expectEqual(warnings.join(u'\n'), expected,
                "a sheet number goes as far as the clerk's right and the issue allow");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    desk().dataModule().ADOQ_MM_User.close();
    const QStringList warnings = warningsOfRegistration(text);
    if (const std::optional<int> sheet = sheetNumberOf(text))
        checkRightAsked(warnings, *sheet);
    else
        checkRefused(warnings);
    return 0;
}
