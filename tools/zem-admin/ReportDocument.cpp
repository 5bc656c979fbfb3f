/*
 * Turns figures already read from the server into a layout-neutral document of summary lines,
 * tables and charts, with no access to files or the database. Each of the three public builders
 * starts from the same heading, counts its totals, writes them into the summary and appends
 * finished blocks in reading order. The row order comes from the report data and is kept as it
 * stands, so grouping and "first" in the titles depend on the reader's sorting. Nothing is shared
 * between calls but constants, and an empty report still yields a full document with isEmpty set.
 */
#include "ReportDocument.h"

#include <QHash>
#include <QLocale>

namespace {

// Both charts of the returns report take their colours from here, so a colour means the same in
// each.
const QColor kInTimeColor(0x3b, 0x6e, 0xa5);
const QColor kOverdueColor(0xc0, 0x39, 0x2b);

// Longer periods than these are charted by week, then by month, so that the bars stay
// readable on A4.
constexpr int kDailyBarsAtMost = 62;
// 371 days are 53 full weeks, so a weekly chart has at most 53 bars; from 372 days on the bars are
// months.
constexpr int kWeeklyBarsAtMost = 371;

// Named outright instead of taking the default locale, so the figures look the same on any
// workstation: 2.5 is written "2,5".
QLocale russian()
{
    return QLocale(QLocale::Russian, QLocale::Russia);
}

QString number(double value)
{
    return russian().toString(value, 'f', 1);
}

// A day without returns has no share to speak of, hence the dash instead of a division by zero.
// share(1, 8) gives "12,5 %".
QString share(int part, int whole)
{
    return whole == 0 ? QStringLiteral("—")
                      : QStringLiteral("%1 %").arg(number(100.0 * part / whole));
}

// The faculties line stays empty when the period isn't narrowed, which tells a report on every
// sheet from a filtered one.
ReportDocument started(const QString& title, const ReportPeriod& period)
{
    ReportDocument document;
    document.title = title;
    document.period = QStringLiteral("с %1 по %2").arg(dayText(period.from), dayText(period.to));
    if (!period.faculties.isEmpty())
        document.faculties = QStringLiteral("Деканат (листы сотрудников): %1")
                                 .arg(period.faculties.join(QLatin1String(", ")));
    return document;
}

// The row has a single cell whatever the table's column count, so code that walks the cells by
// column has to look at the kind first.
ReportTable::Row note(const QString& text)
{
    return {{text}, ReportTable::Row::Kind::Note, false};
}

} // namespace

// The pattern is fixed and takes nothing from the locale. An invalid date gives an empty string.
QString dayText(const QDate& day)
{
    return day.toString(QStringLiteral("dd.MM.yyyy"));
}

ReportDocument outstandingDocument(const OutstandingReport& report, const ReportPeriod& period)
{
    ReportDocument document = started(QStringLiteral("Листы на руках"), period);
    // Taken from the data, as the table can't tell: its closing note is there even when no sheet
    // is.
    document.isEmpty = report.sheets.isEmpty();
    const int total = int(report.sheets.size());
    const int overdue = report.overdue();
    document.summary << QStringLiteral(
                            "Выданы за период и не возвращены к %1: %2, из них просрочены "
                            "(больше %3 дней): %4.")
                            .arg(dayText(period.to))
                            .arg(total)
                            .arg(kOverdueAfterDays)
                            .arg(overdue);

    ReportTable table;
    table.title = QStringLiteral("Листы по преподавателям, дольше всех на руках — первыми");
    table.columns = {QStringLiteral("Преподаватель"), QStringLiteral("№ листа"),
                     QStringLiteral("Студент"),       QStringLiteral("Группа"),
                     QStringLiteral("Дисциплина"),    QStringLiteral("Выдан"),
                     QStringLiteral("Дней на руках"), QStringLiteral("Просрочен")};
    // The first column gets no width because its values become group headings; the other widths
    // share out 100.
    table.widths = {0, 9, 21, 10, 28, 11, 9, 12};
    table.number = {false, true, false, false, false, false, true, false};
    table.groupColumn = 0;
    QHash<QString, std::pair<int, int>> byTeacher; // by the group's key
    for (const OutstandingSheet& s : report.sheets) {
        // Keyed by id, so namesakes stay apart; sheets without a teacher all fall under "-1".
        const QString key = QString::number(s.teacherId);
        table.groupKeys << key;
        table.groupCaptions.insert(key, s.teacher);
        // The first sheet of a teacher creates the pair with both counts at zero; the references
        // then update it in place.
        auto& [sheets, late] = byTeacher[key];
        ++sheets;
        late += s.overdue() ? 1 : 0;
        table.rows << ReportTable::Row{{s.teacher, QString::number(s.sheet), s.student, s.group,
                                        s.discipline, dayText(s.issued), QString::number(s.daysOut),
                                        s.overdue() ? QStringLiteral("да") : QString()},
                                       ReportTable::Row::Kind::Plain,
                                       s.overdue()};
    }
    // The counts are known only after the last sheet, so the bare names stored above are replaced
    // here. The hash's arbitrary order does no harm, as captions are looked up by key.
    for (auto it = byTeacher.begin(); it != byTeacher.end(); ++it)
        table.groupCaptions.insert(it.key(), QStringLiteral("%1 — листов: %2, просрочено: %3")
                                                 .arg(table.groupCaptions.value(it.key()))
                                                 .arg(it->first)
                                                 .arg(it->second));
    // Added after the loop and without a key: groupKeys covers the sheet rows and is one shorter
    // than rows.
    table.rows << note(QStringLiteral("Всего листов на руках: %1, из них просрочено: %2.")
                           .arg(total)
                           .arg(overdue));
    // The document takes a copy, so the table has to be complete by now.
    document.blocks << table;
    return document;
}

namespace {

// The returns per day as bars: by day for a short period, by week or month for a longer one.
ReportChart returnsPerDayChart(const ReturnsReport& report)
{
    ReportChart chart;
    chart.valueAxis = QStringLiteral("Листов");
    ReportChart::Series inTime{QStringLiteral("В срок"), kInTimeColor, {}};
    ReportChart::Series late{QStringLiteral("Просрочены"), kOverdueColor, {}};
    const qsizetype days = report.days.size();
    // 0 stands for months, which have no fixed length in days. 62 days give 62 bars, 63 days give
    // 9.
    const int step = days <= kDailyBarsAtMost ? 1 : days <= kWeeklyBarsAtMost ? 7 : 0;
    chart.title = step == 1   ? QStringLiteral("Возвраты по дням")
                  : step == 7 ? QStringLiteral("Возвраты по неделям")
                              : QStringLiteral("Возвраты по месяцам");
    chart.categoryAxis = step == 1   ? QStringLiteral("День")
                         : step == 7 ? QStringLiteral("Неделя с")
                                     : QStringLiteral("Месяц");
    QString bucket;
    for (qsizetype i = 0; i < days; ++i) {
        const ReturnDay& day = report.days[i];
        // Weeks run from the period's first day, not from Monday: days 0 to 6 share the label of
        // day 0, day 7 opens the next. The last week may be shorter. Months carry the year, so the
        // same month of two years stays apart.
        const QString label =
            step == 1   ? day.day.toString(QStringLiteral("dd.MM"))
            : step == 7 ? (i % 7 == 0 ? day.day.toString(QStringLiteral("dd.MM")) : bucket)
                        : day.day.toString(QStringLiteral("MM.yyyy"));
        // A bar opens when the label changes, which works because the days come in order. The
        // check for no categories makes the first day open one whatever its label, so last() below
        // has a value to add to.
        if (label != bucket || chart.categories.isEmpty()) {
            chart.categories << label;
            inTime.values << 0;
            late.values << 0;
            bucket = label;
        }
        // The series are stacked, so overdue returns are taken out here and the full bar is as
        // high as the returned count. Returns without an issue on record end up in this part.
        inTime.values.last() += day.returned - day.overdue;
        late.values.last() += day.overdue;
    }
    chart.series = {inTime, late};
    return chart;
}

ReportChart daysToReturnChart(const ReturnsReport& report)
{
    ReportChart chart;
    chart.title = QStringLiteral("Дней от выдачи до возврата");
    chart.categoryAxis = QStringLiteral("Дней");
    chart.valueAxis = QStringLiteral("Листов");
    ReportChart::Series inTime{QStringLiteral("В срок"), kInTimeColor, {}};
    ReportChart::Series late{QStringLiteral("Просрочены"), kOverdueColor, {}};
    const int longest =
        report.sheetsByDaysToReturn.isEmpty() ? 0 : report.sheetsByDaysToReturn.lastKey();
    // The axis starts at 0 even if the quickest return took longer, and goes below it only if the
    // data does.
    const int shortest = report.sheetsByDaysToReturn.isEmpty()
                             ? 0
                             : std::min(0, report.sheetsByDaysToReturn.firstKey());
    // Days without returns get a zero bar, which keeps the axis evenly spaced. With 4 sheets at 2
    // days and 1 at 7, the bars run from 0 to 7: 4 in time at 2, 1 overdue at 7. An empty map
    // leaves a single zero bar.
    for (int days = shortest; days <= longest; ++days) {
        chart.categories << QString::number(days);
        const int n = report.sheetsByDaysToReturn.value(days);
        // Split by the day count itself, not by the overdue figures of ReturnDay: 5 days are still
        // in time, 6 are late.
        inTime.values << (days > kOverdueAfterDays ? 0 : n);
        late.values << (days > kOverdueAfterDays ? n : 0);
    }
    chart.series = {inTime, late};
    return chart;
}

} // namespace

ReportDocument returnsDocument(const ReturnsReport& report, const ReportPeriod& period)
{
    ReportDocument document = started(QStringLiteral("Возвраты листов"), period);
    const int returned = report.returned();
    const int overdue = report.overdue();
    // The days can't decide this, since the list holds those without returns too.
    document.isEmpty = returned == 0;
    document.summary << QStringLiteral("Возвращено листов: %1, из них просрочено: %2 (%3). "
                                       "Медиана дней от выдачи до возврата: %4.")
                            .arg(returned)
                            .arg(overdue)
                            .arg(share(overdue, returned), number(report.medianDays()));
    document.blocks << returnsPerDayChart(report) << daysToReturnChart(report);

    ReportTable days;
    days.title = QStringLiteral("Возвраты по дням");
    days.columns = {QStringLiteral("Дата"), QStringLiteral("Возвращено"),
                    QStringLiteral("Из них просрочено"), QStringLiteral("Доля просроченных")};
    days.widths = {25, 25, 25, 25};
    days.number = {false, true, true, true};
    for (const ReturnDay& day : report.days)
        days.rows << ReportTable::Row{{dayText(day.day), QString::number(day.returned),
                                       QString::number(day.overdue),
                                       share(day.overdue, day.returned)},
                                      ReportTable::Row::Kind::Plain,
                                      false};
    // The share is worked out from the sums, not averaged over the days: 1 overdue of 1 and 0 of 9
    // make 10,0 %, not 50.
    days.rows << ReportTable::Row{{QStringLiteral("Итого"), QString::number(returned),
                                   QString::number(overdue), share(overdue, returned)},
                                  ReportTable::Row::Kind::Total,
                                  false};
    document.blocks << days;

    ReportTable teachers;
    teachers.title = QStringLiteral("Медиана дней от выдачи до возврата по преподавателям");
    teachers.columns = {QStringLiteral("Преподаватель"), QStringLiteral("Возвращено"),
                        QStringLiteral("Медиана дней")};
    teachers.widths = {60, 20, 20};
    teachers.number = {false, true, true};
    for (const TeacherReturns& t : report.teachers)
        teachers.rows << ReportTable::Row{
            {t.teacher, QString::number(t.returned), number(t.medianDays)},
            ReportTable::Row::Kind::Plain,
            false};
    document.blocks << teachers;
    return document;
}

ReportDocument changesDocument(const ChangesReport& report, const ReportPeriod& period)
{
    ReportDocument document = started(QStringLiteral("Изменения оценок"), period);
    // Ten columns, the marks spelt out ("неудовлетворительно"): the page lies on its side.
    document.landscape = true;
    document.isEmpty = report.changes.isEmpty();
    const int undescribed = report.undescribed();
    document.summary << QStringLiteral("Изменений полей записей об оценках: %1, из них не "
                                       "описаны в журнале рабочего места: %2.")
                            .arg(report.changes.size())
                            .arg(undescribed);

    ReportTable table;
    table.title = QStringLiteral("Изменения по истории сервера, не описанные — первыми");
    table.columns = {QStringLiteral("Время"),     QStringLiteral("Лист"),
                     QStringLiteral("Студент"),   QStringLiteral("Дисциплина"),
                     QStringLiteral("Поле"),      QStringLiteral("Было"),
                     QStringLiteral("Стало"),     QStringLiteral("Вход в БД"),
                     QStringLiteral("Сотрудник"), QStringLiteral("Описано")};
    // These add up to 112, which is fine as they are relative; a new column needs an entry here,
    // in columns, in number and in the cells.
    table.widths = {11, 6, 15, 17, 10, 14, 14, 9, 9, 7};
    table.number = {false, true, false, false, false, false, false, false, false, false};
    // One row per changed field, so a record with two changed fields takes two rows. The mark goes
    // to changes that no audit row describes.
    for (const GradeChange& c : report.changes)
        table.rows << ReportTable::Row{{c.time, QString::number(c.record), c.student, c.discipline,
                                        c.field, c.before, c.after, c.databaseLogin, c.clerk,
                                        c.described ? QStringLiteral("да") : QStringLiteral("нет")},
                                       ReportTable::Row::Kind::Plain,
                                       !c.described};
    table.rows << note(QStringLiteral("Всего изменений: %1, не описано в журнале: %2.")
                           .arg(report.changes.size())
                           .arg(undescribed));
    document.blocks << table;
    return document;
}
