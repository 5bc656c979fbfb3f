#pragma once

#include <QByteArray>

struct ReportDocument;

// The report's tables as a spreadsheet in a Russian locale opens them as they stand: UTF-8
// with a byte-order mark, ";" between cells, lines ended by CR LF. The report's title and
// period come first, then each table under its title, a blank line between them. A cell that
// a spreadsheet would take for a formula starts with an apostrophe.
QByteArray reportCsv(const ReportDocument& document);
