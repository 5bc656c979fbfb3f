#pragma once

#include "Command.h"

#include <QList>

// zem-admin report: the dean's office reports (sheets still out, returns, grade changes) of a
// period as PDF or CSV, from the embedded file, PostgreSQL or SQL Server.
QList<Command> reportCommands();

// Whether the arguments name a report command, whose charts need a QApplication.
bool drawsReport(const QStringList& arguments);

// Before the QApplication of a report: it draws off screen, since it shows no window, and
// Qt's warning about the offscreen platform's unused runtime folder is left out.
void prepareReportDrawing();

// The exit code of a report that found nothing in its period and wrote no file.
inline constexpr int kNothingToReportExitCode = 3;
