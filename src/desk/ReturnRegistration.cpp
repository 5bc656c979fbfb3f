#include "ReturnRegistration.h"

#include "data/DM.h"
#include "data/Error.h"
#include "data/ReadAhead.h"

#include <climits>
#include <optional>

namespace {

// More days than this since the issue make a sheet overdue.
constexpr int kDaysAllowed = 5;
// The form of a mark sheet that is a returned individual exam sheet.
constexpr int kExamSheetForm = 2;

// The sheet number in the typed text: a whole number in the range of the registers' keys.
// Leading zeros are allowed, as a scanner may send them.
std::optional<int> sheetNumber(const QString& text)
{
    if (text.isEmpty() || text.size() > 32)
        return std::nullopt;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    if (!ok || n < 1 || n > INT_MAX)
        return std::nullopt;
    return static_cast<int>(n);
}

} // namespace

ReturnRegistration::ReturnRegistration(TDM_PR& dataModule, Clock now)
    : dm_(dataModule)
    , now_(std::move(now))
{
}

bool ReturnRegistration::run(const QString& sheetText, int userId)
{
    using namespace RegistrationText;
    const std::optional<int> sheet = sheetNumber(sheetText);
    if (!sheet) {
        warn(kNotASheetNumber);
        return false;
    }

    // The checks' reads depend on the sheet alone: they travel together, and each result is
    // consulted in the order of the checks, its failure raised where it is consulted.
    Query& rights = dm_.ADOQ_MM_User;
    rights.close();
    rights.setSql(QStringLiteral("select * from mm_user where id_login = ? and id_mark_mag = ?"),
                  {Parameter::integer(userId), Parameter::integer(*sheet)});
    // The latest issue of the sheet, if it was issued at all.
    Query& issued = dm_.ADOQ_Get_B;
    issued.close();
    issued.setSql(QStringLiteral("select * from pas_rot_giv where giv = ? order by giv_date desc"),
                  {Parameter::integer(*sheet)});
    Query& returned = dm_.ADOQ_Return_B;
    prepareReturnRead(*sheet);
    // Days from the latest issue, the date the issue read shows first, to today.
    const QDate today = now_().date();
    Query days(dm_.ADOCon, QStringLiteral("diffdate"));
    days.setSql(QStringLiteral("select %1 as diffdate")
                    .arg(dm_.ADOCon.engine().dayDifference(
                        QStringLiteral("(select max(giv_date) from pas_rot_giv where giv = ?)"),
                        QStringLiteral("?"))),
                {Parameter::integer(*sheet), Parameter{today.startOfDay(), FieldType::Date}});
    ReadAhead checks(dm_.ADOCon);
    for (Dataset* read : std::initializer_list<Dataset*>{&rights, &issued, &returned, &days})
        checks.add(*read);
    checks.fetch();

    checks.open(rights);
    if (rights.isEmpty()) {
        warn(kNoRight);
        return false;
    }
    checks.open(issued);
    if (issued.isEmpty()) {
        warn(kNotIssued);
        return false;
    }
    checks.open(returned);
    bool alreadyReturned = !returned.isEmpty();
    if (alreadyReturned)
        warn(kAlreadyReturned);
    checks.open(days);
    if (days.field(QStringLiteral("diffdate")).asInteger() > kDaysAllowed) {
        warn(kOverdue);
        if (!registerOverdue())
            return false;
    }

    if (!alreadyReturned)
        recordReturn(*sheet, alreadyReturned);
    // The window sees the grade record once what it shows of it has been read with the mark
    // list, rather than asking for each lookup as it draws.
    ControlsDisabled untilReady(dm_.ADO_SP_Sort);
    openGradeRecord(*sheet);
    showGradeRecord();
    prepareForMark(sheetText);
    untilReady.enable();
    return true;
}

void ReturnRegistration::prepareReturnRead(int sheet)
{
    Query& returned = dm_.ADOQ_Return_B;
    returned.close();
    returned.setSql(QStringLiteral("select * from pas_rot_ret where ret = ?"),
                    {Parameter::integer(sheet)});
}

bool ReturnRegistration::wasReturned(int sheet)
{
    prepareReturnRead(sheet);
    dm_.ADOQ_Return_B.open();
    return !dm_.ADOQ_Return_B.isEmpty();
}

void ReturnRegistration::recordReturn(int sheet, bool& alreadyReturned)
{
    Query& returned = dm_.ADOQ_Return_B;
    returned.append();
    returned.field(QStringLiteral("ret")).setAsInteger(sheet);
    returned.field(QStringLiteral("ret_date")).setAsDateTime(now_().date().startOfDay());
    try {
        returned.post();
    } catch (const DatabaseError& e) {
        // Another workstation may have registered the sheet since it was looked up: the
        // register's key refuses a second return, and this one goes on as for a sheet that was
        // returned before. Any other refusal is an error, raised at once: a locked or lost
        // database is not asked again.
        returned.cancel();
        if (e.cause() != DatabaseError::Cause::DuplicateKey || !wasReturned(sheet))
            throw;
        alreadyReturned = true;
        warn(RegistrationText::kAlreadyReturned);
    }
}

void ReturnRegistration::openGradeRecord(int sheet)
{
    StoredProcedure& grade = dm_.ADO_SP_Sort;
    grade.close();
    grade.parameter(QStringLiteral("@id_mark_mag")).value = sheet;
    grade.open();
}

// The mark list and what showing the record reads depend on the record alone: they travel
// together.
void ReturnRegistration::showGradeRecord()
{
    Query& marks = dm_.ADOQ_estimation;
    marks.close();
    marks.setSql(QStringLiteral("select estimation.id_estimation,estimation.p31 from estimation, "
                                "ee where estimation.id_estimation = ee.id_estimation and "
                                "ee.id_exmination=?"),
                 {Parameter{dm_.ADO_SP_Sort.field(QStringLiteral("id_examination")).value(),
                            FieldType::Integer}});
    ReadAhead shown(dm_.ADOCon);
    shown.add(marks);
    shown.addLookupsOf(dm_.ADO_SP_Sort);
    shown.fetch();
    shown.openAll();
}

void ReturnRegistration::prepareForMark(const QString& sheetText)
{
    StoredProcedure& grade = dm_.ADO_SP_Sort;
    grade.edit();
    grade.field(QStringLiteral("id_f_est")).setAsInteger(kExamSheetForm);
    grade.field(QStringLiteral("p35")).setAsString(sheetText);
    grade.field(QStringLiteral("p36")).setAsDateTime(now_());
}
