#pragma once

#include <QDateTime>
#include <functional>

class QIODevice;
struct ReportDocument;

// The report on A4 pages, Russian throughout: on every page the program's title, the report
// and its period above and the page's number below; tables that go on over the next page
// repeat their header row; charts drawn with Qt Charts as vectors. `made` is the time printed
// as the report's. The charts need a QApplication.
// What a long PDF tells of its way: a stage of so many steps begins (the rows laid out, then
// the pages drawn), a row is laid out, a page is drawn.
struct PdfProgress {
    std::function<void(const QString& stage, qint64 steps)> stage = [](const QString&, qint64) {};
    std::function<void()> row = [] {};
    std::function<void()> page = [] {};
};

void writeReportPdf(const ReportDocument& document, QIODevice& device, const QDateTime& made,
                    const PdfProgress& progress = {});
