#pragma once

#include <QDateTime>

class QIODevice;
struct ReportDocument;

// The report on A4 pages, Russian throughout: on every page the program's title, the report
// and its period above and the page's number below; tables that go on over the next page
// repeat their header row; charts drawn with Qt Charts as vectors. `made` is the time printed
// as the report's. The charts need a QApplication.
void writeReportPdf(const ReportDocument& document, QIODevice& device, const QDateTime& made);
