// The return of an exam sheet, from the text of the sheet-number edit (whatever the clerk
// types, pastes or a scanner sends) to the saved grade record and its audit rows, on a fresh
// copy of the demo database for every input. The input also says what the registers hold for
// the sheet, what day it is and what the clerk answers (see Input below).
//
// After every input, on the database file: every change of a grade record that the engine's
// own history saw has its audit rows, one per changed field, and no audit row describes a
// change that did not happen; no sheet has two return rows; the grade record holds what the
// clerk saved and nothing else; the file is intact. On the way: the warnings come in the
// order of the checks, as far as the sheet gets; text that is no sheet number is refused
// before any statement runs; a sheet number reaches the query of the clerk's right unchanged.
#include "AdminConnection.h"
#include "DemoTemplate.h"
#include "Property.h"
#include "data/DM.h"
#include "data/Error.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"
#include "history/AuditLog.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

// The longest text taken for a sheet number, leading zeros included.
constexpr qsizetype kLongestSheetText = 32;
// More days than this since the latest issue make a sheet overdue.
constexpr int kDaysAllowed = 5;
constexpr int kExamSheetForm = 2;
const QTime kTimeOfDay(10, 15);
const QString kComputerName = QStringLiteral("FUZZ-DESK");

// What the clerk does with one registration of the sheet.
struct Round {
    bool registersOverdue = false;
    bool saves = false;
    // Which of the allowed marks is chosen, counted round the list; one past its end keeps
    // the record's mark.
    int mark = 0;
};

// One input: four bytes of what surrounds the registration, then the text typed.
//   byte 0  the sheet's registers: bit 0 the clerk's right, bit 1 issued, bit 2 returned
//           before (a register that the demo holds and the bit leaves out is emptied; an
//           issue or return that the bit adds is dated the demo's today, and yesterday)
//   byte 1  today, in days after the day the demo was made (signed)
//   byte 2  bit 0 yes to the overdue question, bit 1 yes to the save question; bit 2 the
//           sheet is registered a second time, bits 3 and 4 the answers then
//   byte 3  the mark chosen: low four bits the first time, high four bits the second
// A shorter input stands for its bytes followed by zeros.
struct Input {
    bool right = false;
    bool issued = false;
    bool returned = false;
    int days = 0;
    Round first;
    std::optional<Round> second;
    QString text;
};

constexpr std::size_t kControlBytes = 4;

Input decode(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t control[kControlBytes] = {};
    for (std::size_t i = 0; i < kControlBytes && i < size; ++i)
        control[i] = data[i];
    Input input;
    input.right = control[0] & 1;
    input.issued = control[0] & 2;
    input.returned = control[0] & 4;
    input.days = static_cast<std::int8_t>(control[1]);
    input.first = {bool(control[2] & 1), bool(control[2] & 2), control[3] & 0xF};
    if (control[2] & 4)
        input.second = Round{bool(control[2] & 8), bool(control[2] & 16), control[3] >> 4};
    if (size > kControlBytes)
        input.text = QString::fromUtf8(reinterpret_cast<const char*>(data + kControlBytes),
                                       static_cast<qsizetype>(size - kControlBytes));
    return input;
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

// What lasts the whole run: the application object and the demo database, made once.
struct Run {
    Run()
        : application(argumentCount, arguments)
    {
    }

    static inline int argumentCount = 1;
    static inline char programName[] = "fuzz_sheet_number";
    static inline char* arguments[] = {programName, nullptr};

    QCoreApplication application;
    DemoTemplate demo;
};

Run& run()
{
    static Run run;
    return run;
}

// The sheet's registers on the copy, as the input asks, and what the registration will find.
struct Sheet {
    int number = 0;
    bool right = false;
    bool issued = false;
    bool returned = false;
    QDate latestIssue;
    // The grade record as the copy holds it before the registration; empty when the sheet
    // has none.
    QVariantList record;
};

const QString kRecordColumns =
    QStringLiteral("id_group, id_student, id_examination, id_estimation, id_discipline, "
                   "id_semester, id_teacher, id_f_est, p35, p36, dop, ZEM_User, ZEM_Update");
enum RecordColumn { kEstimation = 3, kForm = 7, kNumber = 8, kPassed = 9 };

QVariantList recordOf(const AdminConnection& db, int sheet)
{
    return db
        .rows(QStringLiteral("SELECT %1 FROM mark_mag WHERE id_mark_mag = ?").arg(kRecordColumns),
              {sheet})
        .value(0);
}

// A row is added only where there is none, without leaning on the registers' keys: one return
// per sheet is what the run checks, not what it assumes.
Sheet setUpSheet(const AdminConnection& db, int number, const Input& input)
{
    const DemoTemplate& demo = run().demo;
    const QString today = demo.today().toString(Qt::ISODate);
    const QString yesterday = demo.today().addDays(-1).toString(Qt::ISODate);
    db.run(QStringLiteral("BEGIN"));
    if (input.right)
        db.run(QStringLiteral("INSERT INTO mm_user (id_login, id_mark_mag) SELECT ?1, ?2 WHERE NOT "
                              "EXISTS (SELECT 1 FROM mm_user WHERE id_login = ?1 AND "
                              "id_mark_mag = ?2)"),
               {demo.clerkId(), number});
    else
        db.run(QStringLiteral("DELETE FROM mm_user WHERE id_login = ? AND id_mark_mag = ?"),
               {demo.clerkId(), number});
    if (input.issued)
        db.run(QStringLiteral("INSERT INTO pas_rot_giv (giv, giv_date) SELECT ?1, ?2 "
                              "WHERE NOT EXISTS (SELECT 1 FROM pas_rot_giv WHERE giv = ?1)"),
               {number, today});
    else
        db.run(QStringLiteral("DELETE FROM pas_rot_giv WHERE giv = ?"), {number});
    if (input.returned)
        db.run(QStringLiteral("INSERT INTO pas_rot_ret (ret, ret_date) SELECT ?1, ?2 WHERE NOT "
                              "EXISTS (SELECT 1 FROM pas_rot_ret WHERE ret = ?1)"),
               {number, yesterday});
    else
        db.run(QStringLiteral("DELETE FROM pas_rot_ret WHERE ret = ?"), {number});
    db.run(QStringLiteral("COMMIT"));

    Sheet sheet;
    sheet.number = number;
    sheet.right = input.right;
    sheet.issued = input.issued;
    sheet.returned = input.returned;
    sheet.latestIssue = QDate::fromString(
        db.scalar(QStringLiteral("SELECT max(giv_date) FROM pas_rot_giv WHERE giv = ?"), {number})
            .toString(),
        Qt::ISODate);
    sheet.record = recordOf(db, number);
    return sheet;
}

// What one registration of the sheet comes to, as the registers and the clerk's answers make
// it: the warnings in the order of the checks, and how far it gets.
struct Expected {
    QStringList warnings;
    bool asksOverdue = false;
    bool recordsReturn = false;
    // Stops with an error once the return is recorded, for want of a grade record.
    bool fails = false;
    bool prepared = false;
};

Expected expectedRound(const Sheet& sheet, const Round& round, const QDate& today)
{
    using namespace RegistrationText;
    Expected expected;
    if (!sheet.right) {
        expected.warnings << kNoRight;
        return expected;
    }
    if (!sheet.issued) {
        expected.warnings << kNotIssued;
        return expected;
    }
    if (sheet.returned)
        expected.warnings << kAlreadyReturned;
    if (sheet.latestIssue.daysTo(today) > kDaysAllowed) {
        expected.warnings << kOverdue;
        expected.asksOverdue = true;
        if (!round.registersOverdue)
            return expected;
    }
    expected.recordsReturn = !sheet.returned;
    expected.fails = sheet.record.isEmpty();
    expected.prepared = !expected.fails;
    return expected;
}

// What one registration came to.
struct Outcome {
    QStringList warnings;
    int overdueQuestions = 0;
    bool prepared = false;
    QString error;
    bool failed = false;
    bool saved = false;
    std::optional<qint64> chosenMark;
};

// The clerk chooses a mark of the list the registration narrowed, as the grid's "Оценка"
// column does: by its text.
void chooseMark(TDM_PR& dm, const Round& round, Outcome& outcome)
{
    Query& marks = dm.ADOQ_estimation;
    const int count = marks.recordCount();
    const int choice = round.mark % (count + 1);
    if (choice == count)
        return;
    marks.moveTo(choice + 1);
    outcome.chosenMark = marks.field(QStringLiteral("id_estimation")).value().toLongLong();
    dm.ADO_SP_Sort.field(QStringLiteral("estimation"))
        .setValue(marks.field(QStringLiteral("p31")).value());
}

// One registration of the typed text and the clerk's answer to the save question, as the
// main window runs them.
Outcome registerAndSave(TDM_PR& dm, const QString& text, const Round& round, const QDate& today)
{
    Outcome outcome;
    ReturnRegistration registration(dm, [today] { return QDateTime(today, kTimeOfDay); });
    registration.warn = [&outcome](const QString& warning) { outcome.warnings << warning; };
    registration.registerOverdue = [&outcome, &round] {
        ++outcome.overdueQuestions;
        return round.registersOverdue;
    };
    try {
        outcome.prepared = registration.run(text, run().demo.clerkId());
        if (!outcome.prepared)
            return outcome;
        chooseMark(dm, round, outcome);
        StoredProcedure& grade = dm.ADO_SP_Sort;
        if (round.saves) {
            expectTrue(SaveGradeRecord(grade) == GradeRecordSave::Saved,
                       "a save on the connection the record was read on is written");
            outcome.saved = true;
        } else {
            grade.cancel();
        }
        // The grid's move past its last column closes the record after either answer.
        grade.close();
    } catch (const Error& e) {
        outcome.failed = true;
        outcome.error = e.message();
    }
    return outcome;
}

void checkRound(const Outcome& outcome, const Expected& expected)
{
    expectEqual(outcome.warnings.join(u'\n'), expected.warnings.join(u'\n'),
                "the warnings come in the order of the checks, as far as the sheet gets");
    expectTrue(outcome.overdueQuestions == (expected.asksOverdue ? 1 : 0),
               "the overdue question is asked once for an overdue sheet and never otherwise");
    if (outcome.failed && !expected.fails)
        failProperty(
            "the registration and save of a sheet with a grade record end without an error",
            outcome.error);
    expectTrue(outcome.failed == expected.fails,
               "a sheet without a grade record ends with an error once its return is recorded");
    expectTrue(outcome.prepared == expected.prepared,
               "the grade record is prepared when every check lets the sheet through");
}

// The grade record as the clerk's saves leave it: the form of an exam sheet, the number as
// typed, the time of the registration and the mark chosen; nothing else changes.
QVariantList expectedRecord(const Sheet& sheet, const QString& text, const QDate& today,
                            const QList<Outcome>& outcomes)
{
    QVariantList record = sheet.record;
    for (const Outcome& outcome : outcomes) {
        if (!outcome.saved)
            continue;
        record[kForm] = QVariant::fromValue<qint64>(kExamSheetForm);
        record[kNumber] = text;
        record[kPassed] =
            QDateTime(today, kTimeOfDay).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (outcome.chosenMark)
            record[kEstimation] = QVariant::fromValue<qint64>(*outcome.chosenMark);
    }
    return record;
}

QString asText(const QVariantList& row)
{
    QStringList values;
    for (const QVariant& value : row)
        values << (value.isNull() ? QStringLiteral("NULL") : value.toString());
    return values.join(QStringLiteral(", "));
}

// The value of a grade record's column as an audit row's description writes it.
QString describedValue(const QJsonValue& value)
{
    if (value.isNull() || (value.isString() && value.toString().isEmpty()))
        return QStringLiteral("NULL");
    if (value.isDouble())
        return QString::number(value.toInteger());
    return value.toString();
}

// Every change of a grade record that the engine's history holds has, in its transaction, one
// audit row for each field it changed, naming the field and its new value; and the audit rows
// that the desk wrote describe nothing else.
void checkEveryChangeAudited(const AdminConnection& db)
{
    const QString clerk = run().demo.clerkLogin();
    qsizetype describedChanges = 0;
    const QList<QVariantList> changes = db.rows(QStringLiteral(
        "SELECT id_mark_mag, old_values, new_values, db_transaction FROM mark_mag_history"));
    for (const QVariantList& change : changes) {
        const QJsonObject before = QJsonDocument::fromJson(change[1].toString().toUtf8()).object();
        const QJsonObject after = QJsonDocument::fromJson(change[2].toString().toUtf8()).object();
        QHash<QString, QString> audit; // field -> description
        for (const QVariantList& row :
             db.rows(QStringLiteral("SELECT descr, [table], ZEM_User FROM ZEM_LOG WHERE row_id = ? "
                                    "AND db_transaction = ?"),
                     {change[0], change[3]})) {
            const QString descr = row[0].toString();
            expectTrue(row[1].toString() == u"mark_mag" && row[2].toString() == clerk,
                       "an audit row names the grade records' table and the clerk");
            const qsizetype open = descr.indexOf(u'"');
            const qsizetype close = descr.indexOf(u'"', open + 1);
            const QString field =
                open < 0 || close < 0 ? QString() : descr.mid(open + 1, close - open - 1);
            if (audit.contains(field))
                failProperty("a save describes each changed field once", descr);
            audit.insert(field, descr);
        }
        for (auto column = after.begin(); column != after.end(); ++column) {
            if (before.value(column.key()) == column.value())
                continue;
            ++describedChanges;
            const QString descr = audit.take(column.key());
            if (descr.isEmpty())
                failProperty("every changed field of a grade record has its audit row",
                             QStringLiteral("record %1, field %2: %3 -> %4")
                                 .arg(change[0].toString(), column.key(),
                                      describedValue(before.value(column.key())),
                                      describedValue(column.value())));
            if (column.key() != u"p36")
                expectEqual(descr.section(QStringLiteral(" на "), -1),
                            u'"' + describedValue(column.value()) + QStringLiteral("\"."),
                            "an audit row gives the field's new value");
        }
        if (!audit.isEmpty())
            failProperty("no audit row describes a field that the save did not change",
                         audit.values().join(u'\n'));
    }
    const qsizetype written =
        db.scalar(QStringLiteral("SELECT count(*) FROM ZEM_LOG WHERE db_transaction IS NOT NULL"))
            .toLongLong();
    expectTrue(written == describedChanges,
               "every audit row the desk wrote belongs to a change of a grade record");
}

void checkDatabase(const AdminConnection& db, const Sheet& sheet, const QString& text,
                   const QDate& today, const QList<Outcome>& outcomes,
                   const QList<Expected>& expected)
{
    expectEqual(db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(),
                QStringLiteral("ok"), "the database file is intact");
    expectTrue(
        db.rows(QStringLiteral("SELECT ret FROM pas_rot_ret GROUP BY ret HAVING count(*) > 1"))
            .isEmpty(),
        "no sheet has two return rows");
    bool recorded = false;
    for (const Expected& round : expected)
        recorded = recorded || round.recordsReturn;
    const QList<QVariantList> returns =
        db.rows(QStringLiteral("SELECT ret_date FROM pas_rot_ret WHERE ret = ?"), {sheet.number});
    expectTrue(
        returns.size() == (sheet.returned || recorded ? 1 : 0),
        "a sheet is recorded as returned once the registration gets that far, and only then");
    if (recorded)
        expectEqual(returns.front().value(0).toString(), today.toString(Qt::ISODate),
                    "a return is recorded with the day of the registration");
    expectEqual(asText(recordOf(db, sheet.number)),
                asText(expectedRecord(sheet, text, today, outcomes)),
                "the grade record holds what the clerk saved, and nothing else changed");
    checkEveryChangeAudited(db);
}

// The desk of one input: its own data module on the fresh copy, signed in as the demo clerk,
// with the change history attached as the main window attaches it.
class Desk {
public:
    Desk()
    {
        const DemoTemplate& demo = run().demo;
        dm_.ADOCon.setFileFolder(demo.folder());
        dm_.ADOCon.setConnectionString(demo.clerkConnectionString());
        dm_.ADOCon.open();
        dm_.ADOCon.setDateFormatDmy();
        dm_.ADOQ_t_fio.open();
        dm_.ADOQ_t_fio.sortBy(QStringLiteral("t_fio"));
        StartHistory(
            dm_, [] { return run().demo.clerkLogin(); }, kComputerName);
    }
    ~Desk() { StopHistory(); }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    TDM_PR& dataModule() { return dm_; }

private:
    TDM_PR dm_;
};

void checkRefused(const Input& input)
{
    Desk desk;
    TDM_PR& dm = desk.dataModule();
    const quint64 statements = dm.ADOCon.statementCount();
    const Outcome outcome = registerAndSave(dm, input.text, input.first, run().demo.today());
    expectEqual(outcome.warnings.join(u'\n'), RegistrationText::kNotASheetNumber,
                "text that is no sheet number is refused as such");
    expectTrue(!outcome.failed && dm.ADOCon.statementCount() == statements,
               "no statement runs for text that is no sheet number");
}

void checkRegistration(int number, const Input& input)
{
    const QDate today = run().demo.today().addDays(input.days);
    const AdminConnection db(run().demo.copyPath());
    Sheet sheet = setUpSheet(db, number, input);
    QList<Outcome> outcomes;
    QList<Expected> expected;
    {
        Desk desk;
        TDM_PR& dm = desk.dataModule();
        QList<Round> rounds{input.first};
        if (input.second)
            rounds << *input.second;
        Sheet found = sheet;
        for (const Round& round : rounds) {
            expected << expectedRound(found, round, today);
            outcomes << registerAndSave(dm, input.text, round, today);
            checkRound(outcomes.back(), expected.back());
            Query& rights = dm.ADOQ_MM_User;
            expectTrue(rights.active() && rights.parameters().size() == 2 &&
                           rights.parameters()[1].value.toLongLong() == number,
                       "the right is looked up for the number typed");
            found.returned = found.returned || expected.back().recordsReturn;
        }
    }
    checkDatabase(db, sheet, input.text, today, outcomes, expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Input input = decode(data, size);
    run().demo.layDownCopy();
    if (const std::optional<int> number = sheetNumberOf(input.text))
        checkRegistration(*number, input);
    else
        checkRefused(input);
    return 0;
}
