#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What one workstation reports for one sheet: one line of text, fields separated by tabs.
struct SheetOutcome {
    enum Kind { Saved, Refused, Failed };

    int sheet = 0;
    Kind kind = Failed;
    // The rows that the save handed to the audit writer.
    qsizetype auditRows = 0;
    // The warnings of the message line, in the order shown.
    QStringList warnings;
    // The text of a database error, as the default handler shows it.
    QString error;
};

QString reportLine(const SheetOutcome& outcome);
// Nothing when the line is no report of a sheet.
std::optional<SheetOutcome> parseReportLine(const QString& line);
