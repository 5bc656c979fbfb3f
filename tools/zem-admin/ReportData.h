#pragma once

#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class ReportReader;

// What the dean's office reports read: every figure is filtered and grouped by the server,
// over the days from `from` to `to`, both included. `faculties` narrows them to the sheets
// that the dean's office clerks of these logins may register (mm_user); empty: every sheet.
struct ReportPeriod {
    QDate from;
    QDate to;
    QStringList faculties;
};

// A sheet is overdue when it comes back, or is still out, more than this many days after
// its issue: the desk asks before it registers such a sheet.
inline constexpr int kOverdueAfterDays = 5;

// A sheet issued in the period and not returned by its last day. A sheet issued more than
// once counts from its latest issue.
struct OutstandingSheet {
    qint64 sheet = 0;
    QString student;
    QString group;
    QString discipline;
    QString teacher;
    qint64 teacherId = -1; // -1: none
    QDate issued;
    int daysOut = 0; // to the period's last day
    bool overdue() const { return daysOut > kOverdueAfterDays; }
};

// Grouped by teacher (in the alphabet's order, sheets without a teacher last), the longest
// out first within each.
struct OutstandingReport {
    QList<OutstandingSheet> sheets;
    int overdue() const;
};

struct ReturnDay {
    QDate day;
    int returned = 0;
    int overdue = 0; // registered after the desk's question
};

struct TeacherReturns {
    QString teacher;
    int returned = 0;
    double medianDays = 0;
};

// Every day of the period, a day without returns too; the teachers in the alphabet's order.
// Days to return count from the latest issue on or before the return; a return without an
// issue on record counts as returned and nowhere else.
struct ReturnsReport {
    QList<ReturnDay> days;
    QList<TeacherReturns> teachers;
    QMap<int, int> sheetsByDaysToReturn;
    int returned() const;
    int overdue() const;
    double medianDays() const;
};

// One field of a grade record changed, as the server's history kept it.
struct GradeChange {
    QString time;
    qint64 record = 0;
    QString student;
    QString discipline;
    QString field;  // as the desk names it
    QString before; // by name where the value stands for one
    QString after;
    QString databaseLogin;
    QString clerk; // the desk's login of the same transaction's audit row, or the clerk whose
                   // database login made the change
    bool described = false; // an audit row of the same transaction describes it
};

// The undescribed changes first, each part in the order the changes happened.
struct ChangesReport {
    QList<GradeChange> changes;
    int undescribed() const;
};

// Each reads the report's rows, or throws Error in Russian: a refused right names the role
// that reports need.
OutstandingReport readOutstanding(ReportReader& reader, const ReportPeriod& period);
ReturnsReport readReturns(ReportReader& reader, const ReportPeriod& period);
ChangesReport readChanges(ReportReader& reader, const ReportPeriod& period);

// The median of a distribution of whole values: value -> how many.
double median(const QMap<int, int>& counts);
