#include "UniversityData.h"

#include "AdminDatabase.h"
#include "BulkInsert.h"
#include "Clerks.h"
#include "DemoDatabase.h"
#include "ProgressLine.h"
#include "RussianNames.h"

#include <QStringList>
#include <QTime>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace DemoReference;

constexpr UniversitySize kUniversity{1500, 30000, 2000, 50000, 1000000, 800000};

// Sheets were issued evenly over ten years, the newest today.
constexpr int kHistoryDays = 3650;
// Sheets issued fewer days ago than this are still out with their students.
constexpr int kStillOutDays = 10;
// One grade record in this many came from the session and never had a sheet, and as many
// had theirs issued twice, the second time some days after the first.
constexpr qint64 kOneIn = 50;
constexpr int kReissueDaysAtMost = 20;
// A returned sheet comes back this many days after its issue at the most.
constexpr int kReturnDaysAtMost = 4;
constexpr int kDeanOffices = 5;
constexpr int kSemesters = 8;
constexpr int kEntryYears = 10;
constexpr unsigned kNamesSeed = 19;
// Column lengths of the schema's name columns.
constexpr int kStudentNameLength = 30;
constexpr int kTeacherNameLength = 60;

// Study programmes, whose abbreviations begin the groups' names ("ИВТ-231").
const QStringList kProgrammes = {
    "ИВТ", "ПМИ", "ПИ",  "ИБ",  "ЭК",  "ФИН", "БУХ", "МЕН", "ГМУ", "ЮР",
    "МО",  "ФИЗ", "ХИМ", "БИО", "ЭКО", "ГЕО", "ИСТ", "ФИЛ", "ЛИН", "ЖУР",
    "ПСИ", "СОЦ", "ПЕД", "ДИЗ", "ТУР", "СТР", "АРХ", "ЭЛ",  "РТ",  "МАШ",
};

const QStringList kDisciplines = {
    "Математический анализ",
    "Линейная алгебра и аналитическая геометрия",
    "Дискретная математика",
    "Теория вероятностей и математическая статистика",
    "Дифференциальные уравнения",
    "Численные методы",
    "Физика",
    "Химия",
    "Экология",
    "Информатика",
    "Программирование на языке C++",
    "Алгоритмы и структуры данных",
    "Базы данных",
    "Операционные системы",
    "Компьютерные сети",
    "Архитектура вычислительных систем",
    "Информационная безопасность",
    "Проектирование информационных систем",
    "История России",
    "Философия",
    "Иностранный язык (английский)",
    "Иностранный язык (немецкий)",
    "Русский язык и культура речи",
    "Физическая культура и спорт",
    "Безопасность жизнедеятельности",
    "Экономическая теория",
    "Микроэкономика",
    "Макроэкономика",
    "Менеджмент",
    "Маркетинг",
    "Бухгалтерский учёт и анализ",
    "Финансы и кредит",
    "Статистика",
    "Эконометрика",
    "Правоведение",
    "Гражданское право",
    "Конституционное право Российской Федерации",
    "Социология",
    "Психология",
    "Педагогика",
    "Политология",
    "Культурология",
    "Начертательная геометрия и инженерная графика",
    "Теоретическая механика",
    "Сопротивление материалов",
    "Электротехника и электроника",
    "Метрология, стандартизация и сертификация",
    "Теория автоматического управления",
    "Учебная практика",
    "Производственная практика",
};

qint64 scaled(qint64 count, double scale)
{
    return std::max<qint64>(1, std::llround(double(count) * scale));
}

// What became of one grade record's exam sheet.
struct SheetHistory {
    int issues = 0; // 0: the record never had a sheet
    int firstIssueDaysAgo = 0;
    int lastIssueDaysAgo = 0;
    std::optional<int> returnedDaysAgo;
};

// The university as formulas of a row's number, counted from 0 in each table: which group a
// student is in, which planned exam a grade record is for, what became of its sheet. Every
// table is written in a pass of its own, in the order of its key.
class University {
public:
    University(AdminDatabase& db, const UniversitySize& size, const QDate& today)
        : size_(size)
        , today_(today)
        , firstGroup_(nextId(db, "id_group", "[group]"))
        , firstStudent_(nextId(db, "id_student", "s_fio"))
        , firstTeacher_(nextId(db, "id_teacher", "t_fio"))
        , firstPlannedExam_(nextId(db, "id_discipline", "gr_sem_disc_exam"))
        , firstRecord_(nextId(db, "id_mark_mag", "mark_mag"))
    {
        for (int daysAgo = 0; daysAgo <= kHistoryDays; ++daysAgo)
            dates_.push_back(today.addDays(-daysAgo).toString(Qt::ISODate).toUtf8());
        countSheetsToReturn();
    }

    const UniversitySize& size() const { return size_; }
    // Fewer than asked for when too few sheets were issued long enough ago.
    qint64 returnedSheets() const { return returned_; }

    qint64 groupId(qint64 group) const { return firstGroup_ + group; }
    qint64 studentId(qint64 student) const { return firstStudent_ + student; }
    qint64 teacherId(qint64 teacher) const { return firstTeacher_ + teacher; }
    qint64 plannedExamId(qint64 plannedExam) const { return firstPlannedExam_ + plannedExam; }
    qint64 recordId(qint64 record) const { return firstRecord_ + record; }
    const QByteArray& date(int daysAgo) const { return dates_[size_t(daysAgo)]; }

    // "ИВТ-231": the programme, the last two digits of the year of entry, the group's number.
    QString groupName(qint64 group) const
    {
        const qint64 programmes = kProgrammes.size();
        const qint64 entryYear = today_.year() - (group / programmes) % kEntryYears;
        return QStringLiteral("%1-%2%3")
            .arg(kProgrammes[group % programmes])
            .arg(entryYear % 100, 2, 10, QLatin1Char('0'))
            .arg(group / (programmes * kEntryYears) + 1);
    }
    int deanOffice(qint64 group) const { return int(group % kProgrammes.size() % kDeanOffices); }
    qint64 groupOfStudent(qint64 student) const { return student % size_.groups; }

    // Planned exams go round the groups: exam d is group d % groups's, the (d / groups)-th of
    // that group's.
    qint64 groupOfPlannedExam(qint64 plannedExam) const { return plannedExam % size_.groups; }
    qint64 rankInGroup(qint64 plannedExam) const { return plannedExam / size_.groups; }
    QString discipline(qint64 plannedExam) const
    {
        const qint64 i = rankInGroup(plannedExam) * 7 + groupOfPlannedExam(plannedExam);
        return kDisciplines[i % kDisciplines.size()];
    }
    int semester(qint64 plannedExam) const
    {
        return int(rankInGroup(plannedExam) % kSemesters) + 1;
    }
    int examination(qint64 plannedExam) const
    {
        return rankInGroup(plannedExam) % 3 == 2 ? kCredit : kExam;
    }
    qint64 teacher(qint64 plannedExam) const { return plannedExam % size_.teachers; }

    // Grade records go round the students, each student's round the planned exams of the
    // student's group.
    qint64 studentOfRecord(qint64 record) const { return record % size_.students; }
    qint64 groupOfRecord(qint64 record) const { return groupOfStudent(studentOfRecord(record)); }
    qint64 plannedExamOfRecord(qint64 record) const
    {
        const qint64 group = groupOfRecord(record);
        const qint64 examsOfGroup = (size_.plannedExams - group + size_.groups - 1) / size_.groups;
        const qint64 rank = (record / size_.students) % examsOfGroup;
        return group + size_.groups * rank;
    }

    SheetHistory sheet(qint64 record) const
    {
        SheetHistory history;
        if (record % kOneIn == kOneIn - 1)
            return history;
        history.firstIssueDaysAgo = firstIssueDaysAgo(record);
        history.lastIssueDaysAgo = history.firstIssueDaysAgo;
        history.issues = 1;
        // Each record issued twice pairs with one that never had a sheet, so that there are
        // as many rows of issued sheets as grade records.
        if (record % kOneIn == 0 && record + kOneIn - 1 < size_.gradeRecords) {
            history.issues = 2;
            history.lastIssueDaysAgo = std::max(0, history.firstIssueDaysAgo - 1 -
                                                       int(record / kOneIn % kReissueDaysAtMost));
        }
        if (isReturned(record, history))
            history.returnedDaysAgo =
                std::max(0, history.lastIssueDaysAgo - int(record % (kReturnDaysAtMost + 1)));
        return history;
    }

private:
    static qint64 nextId(AdminDatabase& db, const char* key, const char* table)
    {
        return db.scalar(QStringLiteral("SELECT coalesce(max(%1), 0) + 1 FROM %2").arg(key, table))
            .toLongLong();
    }

    int firstIssueDaysAgo(qint64 record) const
    {
        return int((size_.gradeRecords - 1 - record) * kHistoryDays / size_.gradeRecords);
    }

    // Issued records before `record`: all but the one in kOneIn that never had a sheet.
    static qint64 issuedBefore(qint64 record) { return record - record / kOneIn; }

    // The sheets that are back are spread evenly over those issued long enough ago.
    void countSheetsToReturn()
    {
        qint64 stillOutFrom = size_.gradeRecords;
        while (stillOutFrom > 0 && firstIssueDaysAgo(stillOutFrom - 1) < kStillOutDays)
            --stillOutFrom;
        returnable_ = issuedBefore(stillOutFrom);
        returned_ = std::min(size_.returnedSheets, returnable_);
    }

    bool isReturned(qint64 record, const SheetHistory& history) const
    {
        if (history.firstIssueDaysAgo < kStillOutDays)
            return false;
        const qint64 j = issuedBefore(record);
        return (j + 1) * returned_ / returnable_ != j * returned_ / returnable_;
    }

    UniversitySize size_;
    QDate today_;
    qint64 firstGroup_, firstStudent_, firstTeacher_, firstPlannedExam_, firstRecord_;
    qint64 returnable_ = 0;
    qint64 returned_ = 0;
    std::vector<QByteArray> dates_; // ISO date texts by days before today
};

void insertSemesters(AdminDatabase& db)
{
    for (int semester = 1; semester <= kSemesters; ++semester)
        db.run(QStringLiteral("INSERT OR IGNORE INTO semester (id_semester, p43) VALUES (?, ?)"),
               {semester, QStringLiteral("%1 семестр").arg(semester)});
}

void insertGroups(AdminDatabase& db, const University& u, ProgressLine& progress)
{
    progress.startStage(QStringLiteral("группы"), u.size().groups);
    BulkInsert insert(db.handle(), "INSERT INTO [group] (id_group, p20) VALUES (?, ?)");
    for (qint64 g = 0; g < u.size().groups; ++g) {
        insert.integer(u.groupId(g)).text(u.groupName(g).toUtf8()).insert();
        progress.advance();
    }
}

void insertPeople(AdminDatabase& db, const char* sql, qint64 count, qint64 firstId, int nameLength,
                  RussianNames& names, ProgressLine& progress)
{
    BulkInsert insert(db.handle(), sql);
    for (qint64 i = 0; i < count; ++i) {
        insert.integer(firstId + i).text(names.fullName(nameLength).toUtf8()).insert();
        progress.advance();
    }
}

void insertStudentsAndTeachers(AdminDatabase& db, const University& u, ProgressLine& progress)
{
    RussianNames names(kNamesSeed);
    progress.startStage(QStringLiteral("студенты"), u.size().students);
    insertPeople(db, "INSERT INTO s_fio (id_student, s_fio) VALUES (?, ?)", u.size().students,
                 u.studentId(0), kStudentNameLength, names, progress);
    progress.startStage(QStringLiteral("преподаватели"), u.size().teachers);
    insertPeople(db, "INSERT INTO t_fio (id_teacher, t_fio) VALUES (?, ?)", u.size().teachers,
                 u.teacherId(0), kTeacherNameLength, names, progress);
}

void insertPlannedExams(AdminDatabase& db, const University& u, ProgressLine& progress)
{
    progress.startStage(QStringLiteral("плановые экзамены"), u.size().plannedExams);
    BulkInsert insert(db.handle(),
                      "INSERT INTO gr_sem_disc_exam (id_discipline, p34) VALUES (?, ?)");
    for (qint64 d = 0; d < u.size().plannedExams; ++d) {
        insert.integer(u.plannedExamId(d)).text(u.discipline(d).toUtf8()).insert();
        progress.advance();
    }
}

// The mark a record holds now: a returned sheet's re-sit passed; a sheet still out holds the
// session's fail, or nothing for a student who did not come; a session's mark mostly passed.
std::optional<int> markOf(qint64 record, int examination, const SheetHistory& sheet)
{
    const bool resitStillOpen = sheet.issues > 0 && !sheet.returnedDaysAgo;
    if (examination == kCredit) {
        if (resitStillOpen)
            return record % 3 == 0 ? std::nullopt : std::optional<int>(kFailed);
        return kPassed;
    }
    if (resitStillOpen)
        return record % 3 == 0 ? std::nullopt : std::optional<int>(kUnsatisfactory);
    static const int passingMarks[] = {kExcellent, kGood, kSatisfactory};
    return passingMarks[record % std::size(passingMarks)];
}

// A returned sheet's record holds what the desk wrote at the return.
void bindReturn(BulkInsert& insert, const University& u, qint64 record, const SheetHistory& sheet)
{
    if (!sheet.returnedDaysAgo) {
        insert.integer(kStatement).null().null();
        return;
    }
    const QTime passed = QTime(9, 0).addSecs(int(record % 480) * 60);
    insert.integer(kExamSheet)
        .text(QByteArray::number(u.recordId(record)))
        .text(u.date(*sheet.returnedDaysAgo) + ' ' + passed.toString(Qt::ISODate).toUtf8());
}

// One pass over the grade records, in the order of their ids, writing one table: `row` binds
// and inserts what a record gives that table.
void passOverRecords(AdminDatabase& db, const University& u, ProgressLine& progress,
                     const QString& stage, const char* sql,
                     const std::function<void(BulkInsert&, qint64 record)>& row)
{
    progress.startStage(stage, u.size().gradeRecords);
    BulkInsert insert(db.handle(), sql);
    for (qint64 r = 0; r < u.size().gradeRecords; ++r) {
        row(insert, r);
        progress.advance();
    }
}

void insertGradeRecord(BulkInsert& insert, const University& u, qint64 record)
{
    const qint64 plannedExam = u.plannedExamOfRecord(record);
    const int examination = u.examination(plannedExam);
    const SheetHistory sheet = u.sheet(record);
    insert.integer(u.recordId(record))
        .integer(u.groupId(u.groupOfRecord(record)))
        .integer(u.studentId(u.studentOfRecord(record)))
        .integer(examination);
    if (const std::optional<int> mark = markOf(record, examination, sheet))
        insert.integer(*mark);
    else
        insert.null();
    insert.integer(u.plannedExamId(plannedExam))
        .integer(u.semester(plannedExam))
        .integer(u.teacherId(u.teacher(plannedExam)));
    bindReturn(insert, u, record, sheet);
    insert.insert();
}

void insertIssues(BulkInsert& insert, const University& u, qint64 record)
{
    const SheetHistory sheet = u.sheet(record);
    if (sheet.issues >= 1)
        insert.integer(u.recordId(record)).text(u.date(sheet.firstIssueDaysAgo)).insert();
    if (sheet.issues == 2)
        insert.integer(u.recordId(record)).text(u.date(sheet.lastIssueDaysAgo)).insert();
}

void insertReturn(BulkInsert& insert, const University& u, qint64 record)
{
    const SheetHistory sheet = u.sheet(record);
    if (sheet.returnedDaysAgo)
        insert.integer(u.recordId(record)).text(u.date(*sheet.returnedDaysAgo)).insert();
}

void insertSheets(AdminDatabase& db, const University& u, ProgressLine& progress)
{
    passOverRecords(db, u, progress, QStringLiteral("записи об оценках"),
                    "INSERT INTO mark_mag (id_mark_mag, id_group, id_student, id_examination, "
                    "id_estimation, id_discipline, id_semester, id_teacher, id_f_est, p35, p36) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    [&](BulkInsert& insert, qint64 r) { insertGradeRecord(insert, u, r); });
    passOverRecords(db, u, progress, QStringLiteral("выданные листы"),
                    "INSERT INTO pas_rot_giv (giv, giv_date) VALUES (?, ?)",
                    [&](BulkInsert& insert, qint64 r) { insertIssues(insert, u, r); });
    passOverRecords(db, u, progress, QStringLiteral("возвращённые листы"),
                    "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (?, ?)",
                    [&](BulkInsert& insert, qint64 r) { insertReturn(insert, u, r); });
}

// The bench clerk may register every issued sheet of the first dean's office's groups;
// returns how many.
qint64 grantBenchClerk(AdminDatabase& db, const University& u, ProgressLine& progress)
{
    const qint64 clerk = addClerk(db, {QString::fromLatin1(kBenchClerkLogin),
                                       QString::fromLatin1(kBenchClerkPassword),
                                       PasswordChange::None,
                                       {}});
    qint64 granted = 0;
    passOverRecords(db, u, progress, QStringLiteral("права"),
                    "INSERT INTO mm_user (id_login, id_mark_mag) VALUES (?, ?)",
                    [&](BulkInsert& insert, qint64 r) {
                        if (u.deanOffice(u.groupOfRecord(r)) == 0 && u.sheet(r).issues > 0) {
                            insert.integer(clerk).integer(u.recordId(r)).insert();
                            ++granted;
                        }
                    });
    return granted;
}

QString summary(const UniversitySize& size, qint64 returned, qint64 granted)
{
    return QStringLiteral("Университет: групп %1, студентов %2, преподавателей %3, плановых "
                          "экзаменов %4, записей об оценках с выданными листами %5, "
                          "возвращённых %6.\n"
                          "Сотрудник для замеров (логин, пароль): %7 %8, регистрирует листы "
                          "первого из %9 деканатов: %10.\n")
        .arg(size.groups)
        .arg(size.students)
        .arg(size.teachers)
        .arg(size.plannedExams)
        .arg(size.gradeRecords)
        .arg(returned)
        .arg(QString::fromLatin1(kBenchClerkLogin), QString::fromLatin1(kBenchClerkPassword))
        .arg(kDeanOffices)
        .arg(granted);
}

} // namespace

UniversitySize UniversitySize::atScale(double scale)
{
    return {scaled(kUniversity.groups, scale),       scaled(kUniversity.students, scale),
            scaled(kUniversity.teachers, scale),     scaled(kUniversity.plannedExams, scale),
            scaled(kUniversity.gradeRecords, scale), scaled(kUniversity.returnedSheets, scale)};
}

QString fillUniversity(AdminDatabase& db, const UniversitySize& size, const QDate& today)
{
    const University university(db, size, today);
    ProgressLine progress(QStringLiteral("demo-db"));
    insertSemesters(db);
    insertGroups(db, university, progress);
    insertStudentsAndTeachers(db, university, progress);
    insertPlannedExams(db, university, progress);
    insertSheets(db, university, progress);
    const qint64 granted = grantBenchClerk(db, university, progress);
    return summary(size, university.returnedSheets(), granted);
}
