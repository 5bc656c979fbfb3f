#pragma once

#include "ReportData.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <variant>

// A report as its writers see it: a title, a period, a few summary lines and a sequence of
// tables and charts. The CSV writer keeps the tables; the PDF writer lays out all of it.

struct ReportTable {
    struct Row {
        // Total: a row of sums in the columns; Note: one sentence across the table.
        enum class Kind { Plain, Total, Note };
        QStringList cells;
        Kind kind = Kind::Plain;
        bool marked = false; // overdue, unaudited: drawn to catch the eye
    };

    QString title;
    QStringList columns;
    QList<int> widths;  // relative widths of the columns on paper
    QList<bool> number; // right-aligned
    // The column whose runs of equal values the PDF shows as headings of their own instead
    // of a column; -1: none.
    int groupColumn = -1;
    // What tells the groups apart, one per row (two teachers of the same name are two
    // groups); none: the group column's value. And the heading shown for each group.
    QStringList groupKeys;
    QHash<QString, QString> groupCaptions;
    QList<Row> rows;
};

struct ReportChart {
    struct Series {
        QString name;
        QColor color;
        QList<double> values; // one per category
    };

    QString title;
    QString categoryAxis;
    QString valueAxis;
    QStringList categories;
    QList<Series> series; // stacked
};

using ReportBlock = std::variant<ReportTable, ReportChart>;

struct ReportDocument {
    QString title;  // the report's kind
    QString period; // "с 01.12.2026 по 20.12.2026"
    QString faculties;
    QStringList summary;
    QList<ReportBlock> blocks;
    bool isEmpty = false;   // nothing of the period to report
    bool landscape = false; // a table too wide for A4 upright
};

// The program's title, in the header of every page.
inline constexpr char kProgramTitle[] = "ZEM 19 Учёт успеваемости";

ReportDocument outstandingDocument(const OutstandingReport& report, const ReportPeriod& period);
ReportDocument returnsDocument(const ReturnsReport& report, const ReportPeriod& period);
ReportDocument changesDocument(const ChangesReport& report, const ReportPeriod& period);

// A date as the dean's office writes it: 20.12.2026.
QString dayText(const QDate& day);
