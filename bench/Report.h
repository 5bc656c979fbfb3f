#pragma once

#include "Figures.h"

#include <QList>
#include <QTextStream>

// Prints the bench's one table: for each step its median and worst time at each scale, the
// floor and the ratio to it, the statements sent, the growth from the smallest scale to the
// largest, the memory; then the figures set against the targets.
// `loadAtStart`: the machine's load average when the measurements began.
void printReport(QTextStream& out, const QList<ScaleFigures>& scales, int rounds,
                 const QString& loadAtStart = {});
// The same table on PostgreSQL, where the bench measured it.
void printPostgresReport(QTextStream& out, const QList<ScaleFigures>& scales);

// The desk's steps on the embedded engine after the years of registers beside the same steps
// without them: time (after / before) at each scale, growth with X after the years, targets.
void printGrowthInTime(QTextStream& out, const QList<ScaleFigures>& fresh,
                       const QList<ScaleFigures>& aged);
