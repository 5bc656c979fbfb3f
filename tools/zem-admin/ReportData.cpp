#include "ReportData.h"

#include "AuditCheck.h"
#include "NamedColumns.h"
#include "ReportReader.h"
#include "data/Error.h"

#include <QCollator>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <iterator>
#include <optional>

namespace {

const QString kNoTeacher = QStringLiteral("(преподаватель не назначен)");

// A refusal of the server, said for the administrator: who may read reports.
const QString kRefusedText = QStringLiteral(
    "Сервер отказал в чтении данных отчёта: у этого входа нет права SELECT (%1). Постройте "
    "отчёт от имени владельца базы данных или входа с ролью zem_reporting, которую создаёт "
    "сценарий 07-reporting.sql этого сервера.");
const QString kReadFailedText =
    QStringLiteral("Не удалось прочитать данные отчёта (%1). Проверьте подключение и повторите "
                   "команду.");
const QString kUnknownFacultyText = QStringLiteral(
    "Нет сотрудника деканата с логином «%1»: --faculty принимает логин "
    "сотрудника деканата, чьи листы входят в отчёт; сотрудников заводит zem-admin user add.");

const QString kMissingObjectText = QStringLiteral(
    "В базе данных нет таблицы или столбца, которые читает отчёт (%1): её создали сценарии "
    "прежней версии. Обновите базу данных сценариями этой версии и повторите команду.");

bool isMissingObject(const QString& text)
{
    static const QRegularExpression missing(
        QStringLiteral("no such (table|column)|does not exist|Invalid (object|column) name"),
        QRegularExpression::CaseInsensitiveOption);
    return missing.match(text).hasMatch();
}

bool isRefusal(const QString& text)
{
    return text.contains(QLatin1String("permission"), Qt::CaseInsensitive) &&
           text.contains(QLatin1String("denied"), Qt::CaseInsensitive);
}

QList<QVariantList> read(ReportReader& reader, const QString& sql, const QVariantList& values)
{
    try {
        return reader.rows(sql, values);
    } catch (const DatabaseError& error) {
        const bool refused = isRefusal(error.engineText()) || isRefusal(error.message());
        const bool missing = isMissingObject(error.engineText());
        throw Error((refused   ? kRefusedText
                     : missing ? kMissingObjectText
                               : kReadFailedText)
                        .arg(error.message()));
    }
}

QString text(const QVariant& value)
{
    return value.isNull() ? QString() : value.toString();
}

// "AND <the sheet is one of the faculties'>", its values appended; nothing for no faculty.
// Every login named must be a clerk's.
QString facultyCondition(ReportReader& reader, const ReportPeriod& period,
                         const QString& sheetExpression, QVariantList& values)
{
    if (period.faculties.isEmpty())
        return {};
    QStringList marks;
    QVariantList logins;
    for (const QString& login : period.faculties) {
        marks << QStringLiteral("?");
        logins << login;
    }
    const QString list = marks.join(QLatin1String(", "));
    QStringList known;
    for (const QVariantList& row :
         read(reader, QStringLiteral("SELECT login FROM ZEM_USERS WHERE login IN (%1)").arg(list),
              logins))
        known << text(row[0]).toLower();
    for (const QString& login : period.faculties)
        if (!known.contains(login.toLower()))
            throw Error(kUnknownFacultyText.arg(login));
    values << logins;
    return QStringLiteral(" AND EXISTS (SELECT 1 FROM mm_user f JOIN ZEM_USERS u ON u.id_login "
                          "= f.id_login WHERE f.id_mark_mag = %1 AND u.login IN (%2))")
        .arg(sheetExpression, list);
}

// Names in the order a Russian reader looks them up.
bool alphabetically(const QString& a, const QString& b)
{
    static const QCollator collator = [] {
        QCollator c{QLocale(QLocale::Russian, QLocale::Russia)};
        c.setNumericMode(true);
        return c;
    }();
    return collator.compare(a, b) < 0;
}

// Teachers by name, the sheets of none last.
bool teacherOrder(const QString& a, const QString& b)
{
    if (a.isEmpty() != b.isEmpty())
        return b.isEmpty();
    return alphabetically(a, b);
}

} // namespace

int OutstandingReport::overdue() const
{
    return int(std::count_if(sheets.begin(), sheets.end(),
                             [](const OutstandingSheet& s) { return s.overdue(); }));
}

OutstandingReport readOutstanding(ReportReader& reader, const ReportPeriod& period)
{
    // The latest issue of the period is the latest on or before its last day.
    QVariantList values{period.from, period.to};
    const QString faculty = facultyCondition(reader, period, QStringLiteral("x.sheet"), values);
    values << period.to;
    const QString sql =
        QStringLiteral(
            "SELECT x.sheet, s.s_fio, gr.p20, d.p34, t.t_fio, x.issued, t.id_teacher "
            "FROM (SELECT g.giv AS sheet, max(g.giv_date) AS issued FROM pas_rot_giv g "
            "WHERE g.giv_date >= ? AND g.giv_date <= ? GROUP BY g.giv) x "
            "LEFT JOIN mark_mag m ON m.id_mark_mag = x.sheet "
            "LEFT JOIN s_fio s ON s.id_student = m.id_student "
            "LEFT JOIN [group] gr ON gr.id_group = m.id_group "
            "LEFT JOIN gr_sem_disc_exam d ON d.id_discipline = m.id_discipline "
            "LEFT JOIN t_fio t ON t.id_teacher = m.id_teacher "
            "WHERE 1 = 1%1 AND NOT EXISTS (SELECT 1 FROM pas_rot_ret r WHERE r.ret = x.sheet "
            "AND r.ret_date <= ?)")
            .arg(faculty);
    OutstandingReport report;
    for (const QVariantList& row : read(reader, sql, values)) {
        OutstandingSheet sheet{row[0].toLongLong(), text(row[1]),
                               text(row[2]),        text(row[3]),
                               text(row[4]),        row[6].isNull() ? -1 : row[6].toLongLong(),
                               dateValue(row[5])};
        sheet.daysOut = int(sheet.issued.daysTo(period.to));
        report.sheets << sheet;
    }
    std::sort(report.sheets.begin(), report.sheets.end(),
              [](const OutstandingSheet& a, const OutstandingSheet& b) {
                  if (a.teacher != b.teacher)
                      return teacherOrder(a.teacher, b.teacher);
                  if (a.teacherId != b.teacherId)
                      return a.teacherId < b.teacherId;
                  if (a.daysOut != b.daysOut)
                      return a.daysOut > b.daysOut;
                  return a.sheet < b.sheet;
              });
    for (OutstandingSheet& sheet : report.sheets)
        if (sheet.teacher.isEmpty())
            sheet.teacher = kNoTeacher;
    return report;
}

int ReturnsReport::returned() const
{
    int n = 0;
    for (const ReturnDay& day : days)
        n += day.returned;
    return n;
}

int ReturnsReport::overdue() const
{
    int n = 0;
    for (const ReturnDay& day : days)
        n += day.overdue;
    return n;
}

double ReturnsReport::medianDays() const
{
    return median(sheetsByDaysToReturn);
}

double median(const QMap<int, int>& counts)
{
    qint64 total = 0;
    for (int n : counts)
        total += n;
    if (total == 0)
        return 0;
    // The values at the middle places (1-based), one place for an odd count, two for an even.
    const qint64 low = (total + 1) / 2;
    const qint64 high = total / 2 + 1;
    qint64 seen = 0;
    std::optional<int> lowValue;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        seen += it.value();
        if (!lowValue && seen >= low)
            lowValue = it.key();
        if (seen >= high)
            return (*lowValue + it.key()) / 2.0;
    }
    return *lowValue;
}

ReturnsReport readReturns(ReportReader& reader, const ReportPeriod& period)
{
    QVariantList base{period.from, period.to};
    const QString faculty = facultyCondition(reader, period, QStringLiteral("r.ret"), base);
    // Each return of the period with its teacher and its latest issue on or before it.
    const QString returns =
        QStringLiteral("SELECT r.ret_date AS day, m.id_teacher AS teacher, (SELECT "
                       "max(g.giv_date) FROM pas_rot_giv g WHERE g.giv = r.ret AND g.giv_date "
                       "<= r.ret_date) AS issued FROM pas_rot_ret r LEFT JOIN mark_mag m ON "
                       "m.id_mark_mag = r.ret WHERE r.ret_date >= ? AND r.ret_date <= ?%1")
            .arg(faculty);
    const QString days = reader.dayDifference(QStringLiteral("y.issued"), QStringLiteral("y.day"));

    ReturnsReport report;
    QHash<QDate, ReturnDay> byDay;
    for (const QVariantList& row :
         read(reader,
              QStringLiteral("SELECT y.day, count(*), sum(CASE WHEN %1 > %2 THEN 1 ELSE 0 END) "
                             "FROM (%3) y GROUP BY y.day")
                  .arg(days)
                  .arg(kOverdueAfterDays)
                  .arg(returns),
              base)) {
        const QDate day = dateValue(row[0]);
        byDay.insert(day, {day, row[1].toInt(), row[2].toInt()});
    }
    for (QDate day = period.from; day <= period.to; day = day.addDays(1))
        report.days << byDay.value(day, ReturnDay{day, 0, 0});

    // Teacher, days to return, how many: the medians come from these counts. Teachers are told
    // apart by id, names alike or not; -1 stands for none.
    QHash<qint64, QMap<int, int>> byTeacher;
    QHash<qint64, QString> names;
    for (const QVariantList& row :
         read(reader,
              QStringLiteral("SELECT y.teacher, t.t_fio, %1, count(*) FROM (%2) y LEFT JOIN "
                             "t_fio t ON t.id_teacher = y.teacher WHERE y.issued IS NOT NULL "
                             "GROUP BY y.teacher, t.t_fio, %1")
                  .arg(days, returns),
              base)) {
        const int daysToReturn = row[2].toInt();
        const int count = row[3].toInt();
        const qint64 teacher = row[0].isNull() ? -1 : row[0].toLongLong();
        names.insert(teacher, text(row[1]));
        byTeacher[teacher][daysToReturn] += count;
        report.sheetsByDaysToReturn[daysToReturn] += count;
    }
    QList<qint64> teachers = byTeacher.keys();
    std::sort(teachers.begin(), teachers.end(), [&](qint64 a, qint64 b) {
        const QString nameA = names.value(a);
        const QString nameB = names.value(b);
        return nameA != nameB ? teacherOrder(nameA, nameB) : a < b;
    });
    for (qint64 teacher : teachers) {
        int returned = 0;
        for (int n : byTeacher[teacher])
            returned += n;
        report.teachers << TeacherReturns{names[teacher], returned, median(byTeacher[teacher])};
    }
    for (TeacherReturns& teacher : report.teachers)
        if (teacher.teacher.isEmpty())
            teacher.teacher = kNoTeacher;
    return report;
}

int ChangesReport::undescribed() const
{
    return int(std::count_if(changes.begin(), changes.end(),
                             [](const GradeChange& c) { return !c.described; }));
}

namespace {

// The grade record's columns as the desk's grid names them.
QString fieldName(const QString& column)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("id_estimation"), QStringLiteral("Оценка")},
        {QStringLiteral("id_teacher"), QStringLiteral("Преподаватель")},
        {QStringLiteral("id_f_est"), QStringLiteral("Форма ведомости")},
        {QStringLiteral("p35"), QStringLiteral("№ листа")},
        {QStringLiteral("p36"), QStringLiteral("Дата сдачи")},
        {QStringLiteral("id_discipline"), QStringLiteral("Дисциплина")},
        {QStringLiteral("id_student"), QStringLiteral("Студент")},
        {QStringLiteral("id_group"), QStringLiteral("Группа")},
        {QStringLiteral("id_semester"), QStringLiteral("Семестр")},
        {QStringLiteral("id_examination"), QStringLiteral("Вид контроля")},
    };
    return names.value(column.toLower(), column);
}

// The names that the marks', teachers' and forms' ids stand for, by the grade record's column.
using Names = QHash<QString, QHash<qint64, QString>>;

Names readNames(ReportReader& reader)
{
    Names names;
    // Beside the history's named columns, the kind of assessment and the semester.
    QList<NamedColumn> columns(std::begin(kNamedColumns), std::end(kNamedColumns));
    columns << NamedColumn{"id_examination", "examination", "id_examination", "p30"}
            << NamedColumn{"id_semester", "semester", "id_semester", "p43"};
    for (const NamedColumn& c : columns)
        for (const QVariantList& row :
             read(reader,
                  QStringLiteral("SELECT %1, %2 FROM %3")
                      .arg(QLatin1String(c.key), QLatin1String(c.name), QLatin1String(c.table)),
                  {}))
            names[QString::fromLatin1(c.column)].insert(row[0].toLongLong(), text(row[1]));
    return names;
}

QString valueText(const QString& column, const QJsonValue& value, const Names& names)
{
    if (value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty()))
        return QStringLiteral("—");
    if (value.isDouble()) {
        const auto named = names.constFind(column.toLower());
        if (named != names.constEnd()) {
            const auto name = named->constFind(qint64(value.toDouble()));
            if (name != named->constEnd())
                return *name;
        }
        return QLocale(QLocale::Russian).toString(value.toDouble(), 'g', 15);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    // Dates and times as the server wrote them into the row's JSON: "2026-12-20T10:15:30".
    return value.toString().replace(u'T', u' ');
}

struct Sentence {
    QString text;
    QString clerk;
};

} // namespace

ChangesReport readChanges(ReportReader& reader, const ReportPeriod& period)
{
    // Times run to the end of the period's last day.
    const QDate end = period.to.addDays(1);
    QVariantList values{period.from, end};
    const QString faculty =
        facultyCondition(reader, period, QStringLiteral("h.id_mark_mag"), values);
    const QList<QVariantList> versions = read(
        reader,
        QStringLiteral("SELECT h.changed_at, h.id_mark_mag, h.db_transaction, h.db_login, %1, %2, "
                       "s.s_fio, d.p34, u.login FROM mark_mag_history h "
                       "LEFT JOIN mark_mag m ON m.id_mark_mag = h.id_mark_mag "
                       "LEFT JOIN s_fio s ON s.id_student = m.id_student "
                       "LEFT JOIN gr_sem_disc_exam d ON d.id_discipline = m.id_discipline "
                       "LEFT JOIN ZEM_USERS u ON u.db_login = h.db_login "
                       "WHERE h.changed_at >= ? AND h.changed_at < ?%3 "
                       "ORDER BY h.changed_at, h.id_history")
            .arg(reader.jsonText(QStringLiteral("h.old_values")),
                 reader.jsonText(QStringLiteral("h.new_values")), faculty),
        values);

    // The audit rows of the same grade records and transactions.
    QVariantList sentenceValues{period.from, end};
    const QString sentenceFaculty =
        facultyCondition(reader, period, QStringLiteral("h.id_mark_mag"), sentenceValues);
    QHash<QString, QList<Sentence>> sentences; // by record and transaction
    auto key = [](const QVariant& record, const QVariant& transaction) {
        return QStringLiteral("%1/%2").arg(record.toLongLong()).arg(text(transaction));
    };
    for (const QVariantList& row :
         read(reader,
              QStringLiteral("SELECT l.row_id, l.db_transaction, l.descr, l.ZEM_User FROM ZEM_LOG "
                             "l WHERE l.[table] = 'mark_mag' AND l.db_transaction IS NOT NULL "
                             "AND EXISTS (SELECT 1 FROM mark_mag_history h WHERE h.id_mark_mag = "
                             "l.row_id AND h.db_transaction = l.db_transaction AND h.changed_at "
                             ">= ? AND h.changed_at < ?%1) ORDER BY l.id_log")
                  .arg(sentenceFaculty),
              sentenceValues))
        sentences[key(row[0], row[1])] << Sentence{text(row[2]), text(row[3])};

    const Names names = readNames(reader);
    ChangesReport report;
    for (const QVariantList& row : versions) {
        const QList<Sentence> described = sentences.value(key(row[1], row[2]));
        QString clerk = text(row[8]);
        for (const Sentence& sentence : described)
            if (!sentence.clerk.isEmpty()) {
                clerk = sentence.clerk;
                break;
            }
        for (const FieldChange& field : AuditCheck::fieldChanges(text(row[4]), text(row[5]))) {
            GradeChange change;
            change.time = timeText(row[0]);
            change.record = row[1].toLongLong();
            change.student = text(row[6]);
            change.discipline = text(row[7]);
            change.field = fieldName(field.field);
            change.before = valueText(field.field, field.before, names);
            change.after = valueText(field.field, field.after, names);
            change.databaseLogin = text(row[3]);
            change.clerk = clerk;
            change.described =
                std::any_of(described.begin(), described.end(), [&](const Sentence& s) {
                    return AuditCheck::describes(s.text, field);
                });
            report.changes << change;
        }
    }
    std::stable_partition(report.changes.begin(), report.changes.end(),
                          [](const GradeChange& c) { return !c.described; });
    return report;
}
