#include "DemoDatabase.h"

#include "AdminDatabase.h"
#include "Clerks.h"

#include <QDateTime>
#include <QList>
#include <QTextStream>
#include <optional>

namespace {

// Reference rows take their ids from their place in these lists, counted from 1.
const QStringList kGroups = {"ИВТ-21", "ПМИ-22", "ЭК-23"};
constexpr int kIvt21 = 1, kPmi22 = 2, kEk23 = 3;

const QStringList kStudents = {
    "Петров Иван Сергеевич",    "Орлова Анна Павловна",      "Кузнецов Дмитрий Андреевич",
    "Соколова Мария Игоревна",  "Васильев Никита Олегович",  "Морозова Екатерина Викторовна",
    "Лебедев Артём Максимович", "Новикова Полина Денисовна", "Фёдоров Алексей Романович",
};

const QStringList kTeachers = {
    "Смирнова Анна Викторовна",    "Андреев Павел Константинович", "Белов Игорь Сергеевич",
    "Григорьева Ольга Николаевна", "Зайцев Михаил Юрьевич",
};
constexpr int kSmirnova = 1, kAndreev = 2, kBelov = 3, kGrigorieva = 4, kZaitsev = 5;

const QStringList kSemesters = {"1 семестр", "2 семестр", "3 семестр", "4 семестр"};
constexpr int kFirstSemester = 1, kThirdSemester = 3;

const QStringList kDisciplines = {
    "Математический анализ",
    "Физика",
    "Дискретная математика",
    "Программирование на языке C++",
    "Базы данных",
    "История России",
    "Экономическая теория",
    "Иностранный язык (английский)",
    "Теория вероятностей и математическая статистика",
};
constexpr int kCalculus = 1, kPhysics = 2, kDiscreteMaths = 3, kProgramming = 4, kDatabases = 5,
              kHistory = 6, kEconomics = 7, kEnglish = 8;

using namespace DemoReference;

const QStringList kExaminations = {"Экзамен", "Зачёт"};

const QStringList kMarks = {"отлично", "хорошо",    "удовлетворительно", "неудовлетворительно",
                            "зачтено", "не зачтено"};

const QList<std::pair<int, int>> kAllowedMarks = {
    {kExam, kExcellent},      {kExam, kGood},     {kExam, kSatisfactory},
    {kExam, kUnsatisfactory}, {kCredit, kPassed}, {kCredit, kFailed},
};

const QStringList kForms = {"Ведомость", "Экзаменационный лист"};

struct DemoClerk {
    NewClerk account;
    bool registersSheets;
    QString shows;
};

const QList<DemoClerk>& demoClerks()
{
    static const QList<DemoClerk> clerks = {
        {{"clerk", "clerk1", PasswordChange::None, {}}, true, "входит сразу"},
        {{"novice", "novice1", PasswordChange::Required, {}},
         true,
         "должен сменить пароль, прежде чем войти"},
        {{"asked", "asked1", PasswordChange::AskedAtFirstAttempt, {}},
         true,
         "получает предложение сменить пароль только при первом входе"},
        {{"blocked", "blocked1", PasswordChange::None,
          "Учётная запись заблокирована. Обратитесь в деканат."},
         false,
         "получает отказ с сообщением сервера"},
    };
    return clerks;
}

// One grade record and its exam sheet, whose number is the record's id.
struct DemoSheet {
    qint64 number;
    int student;
    int group;
    int discipline;
    int examination;
    int teacher;
    int semester;
    std::optional<int> mark;            // the record's mark now: the session's, or the re-sit's
    QList<int> issuedDaysAgo;           // one entry per issue; none: never issued
    std::optional<int> returnedDaysAgo; // when the sheet is back already
    bool clerksMayRegister;
    QString shows;
};

const QList<DemoSheet>& demoSheets()
{
    // clang-format off
    static const QList<DemoSheet> sheets = {
        {101, 1, kIvt21, kCalculus, kExam, kSmirnova, kThirdSemester, kUnsatisfactory,
         {0}, {}, true, "выдан сегодня: регистрируется сразу; оценки экзамена"},
        {102, 2, kIvt21, kHistory, kCredit, kGrigorieva, kThirdSemester, kFailed,
         {3}, {}, true, "выдан 3 дня назад: регистрируется сразу; оценки зачёта"},
        {103, 3, kPmi22, kDiscreteMaths, kExam, kBelov, kThirdSemester, {},
         {5}, {}, true, "выдан 5 дней назад: последний день без вопроса о просрочке"},
        {104, 4, kPmi22, kPhysics, kExam, kAndreev, kThirdSemester, kUnsatisfactory,
         {6}, {}, true, "выдан 6 дней назад: просрочен, программа спрашивает, регистрировать ли"},
        {105, 5, kEk23, kEconomics, kCredit, kZaitsev, kFirstSemester, kFailed,
         {30}, {}, true, "выдан 30 дней назад: просрочен, программа спрашивает, регистрировать ли"},
        {106, 6, kIvt21, kProgramming, kExam, kBelov, kThirdSemester, kSatisfactory,
         {4}, 1, true, "возвращён вчера: предупреждение, второго возврата нет, запись открывается"},
        {107, 7, kPmi22, kDatabases, kExam, kSmirnova, kThirdSemester, kUnsatisfactory,
         {}, {}, true, "не выдавался: отказ, не зарегистрирован при выдаче"},
        {108, 8, kEk23, kEnglish, kCredit, kGrigorieva, kFirstSemester, {},
         {1}, {}, false, "выдан вчера, но никому из демонстрационных сотрудников не доступен: отказ"},
        {109, 9, kIvt21, kDatabases, kExam, kSmirnova, kThirdSemester, kUnsatisfactory,
         {10, 2}, {}, true, "выдан 10 дней назад и снова 2 дня назад: считается последняя выдача"},
    };
    // clang-format on
    return sheets;
}

// Reference tables whose rows are an id and a text.
void insertNamed(AdminDatabase& db, const QString& table, const QString& key, const QString& text,
                 const QStringList& names)
{
    const QString sql =
        QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (?, ?)").arg(table, key, text);
    for (qsizetype i = 0; i < names.size(); ++i)
        db.run(sql, {qlonglong(i + 1), names[i]});
}

void insertReferenceData(AdminDatabase& db)
{
    insertNamed(db, "[group]", "id_group", "p20", kGroups);
    insertNamed(db, "s_fio", "id_student", "s_fio", kStudents);
    insertNamed(db, "t_fio", "id_teacher", "t_fio", kTeachers);
    insertNamed(db, "semester", "id_semester", "p43", kSemesters);
    insertNamed(db, "gr_sem_disc_exam", "id_discipline", "p34", kDisciplines);
    insertNamed(db, "examination", "id_examination", "p30", kExaminations);
    insertNamed(db, "estimation", "id_estimation", "p31", kMarks);
    insertNamed(db, "f_est", "id_f_e", "p109", kForms);
    for (const auto& [examination, mark] : kAllowedMarks)
        db.run("INSERT INTO ee (id_exmination, id_estimation) VALUES (?, ?)", {examination, mark});
}

QVariant orNull(const std::optional<int>& value)
{
    return value ? QVariant(*value) : QVariant();
}

QString isoDate(const QDate& today, int daysAgo)
{
    return today.addDays(-daysAgo).toString(Qt::ISODate);
}

// A returned sheet's record holds what the desk wrote at the return: the exam sheet's form,
// its number and the time of passing.
void insertGradeRecord(AdminDatabase& db, const DemoSheet& sheet, const QDate& today)
{
    const bool returned = sheet.returnedDaysAgo.has_value();
    const QVariant passed =
        returned ? QVariant(QDateTime(today.addDays(-*sheet.returnedDaysAgo), QTime(11, 20))
                                .toString("yyyy-MM-dd HH:mm:ss"))
                 : QVariant();
    db.run("INSERT INTO mark_mag (id_mark_mag, id_group, id_student, id_examination, "
           "id_estimation, id_discipline, id_semester, id_teacher, id_f_est, p35, p36) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {sheet.number, sheet.group, sheet.student, sheet.examination, orNull(sheet.mark),
            sheet.discipline, sheet.semester, sheet.teacher, returned ? kExamSheet : kStatement,
            returned ? QVariant(QString::number(sheet.number)) : QVariant(), passed});
}

void insertIssuesAndReturn(AdminDatabase& db, const DemoSheet& sheet, const QDate& today)
{
    for (const int daysAgo : sheet.issuedDaysAgo)
        db.run("INSERT INTO pas_rot_giv (giv, giv_date) VALUES (?, ?)",
               {sheet.number, isoDate(today, daysAgo)});
    if (sheet.returnedDaysAgo)
        db.run("INSERT INTO pas_rot_ret (ret, ret_date) VALUES (?, ?)",
               {sheet.number, isoDate(today, *sheet.returnedDaysAgo)});
}

QList<qint64> sheetsClerksMayRegister()
{
    QList<qint64> numbers;
    for (const DemoSheet& sheet : demoSheets()) {
        if (sheet.clerksMayRegister)
            numbers << sheet.number;
    }
    return numbers;
}

void insertClerks(AdminDatabase& db)
{
    const QList<qint64> sheets = sheetsClerksMayRegister();
    for (const DemoClerk& clerk : demoClerks()) {
        addClerk(db, clerk.account);
        if (clerk.registersSheets)
            grantSheets(db, clerk.account.login, sheets);
    }
}

} // namespace

void fillDemoDatabase(AdminDatabase& db, const QDate& today)
{
    insertReferenceData(db);
    for (const DemoSheet& sheet : demoSheets()) {
        insertGradeRecord(db, sheet, today);
        insertIssuesAndReturn(db, sheet, today);
    }
    insertClerks(db);
}

QString demoSummary()
{
    QString summary;
    QTextStream out(&summary);
    out << "Сотрудники (логин, пароль):\n";
    for (const DemoClerk& clerk : demoClerks())
        out << QStringLiteral("  %1 %2 %3\n")
                   .arg(clerk.account.login, -8)
                   .arg(clerk.account.password, -9)
                   .arg(clerk.shows);
    out << "Экзаменационные листы (номер):\n";
    for (const DemoSheet& sheet : demoSheets())
        out << QStringLiteral("  %1  %2\n").arg(sheet.number).arg(sheet.shows);
    return summary;
}
