#pragma once

#include "Figures.h"

#include <QList>
#include <QTextStream>

// The window's steps over the SQL Server test server at each delay: times, round trips and
// bytes per step, and the targets of the link.
void printSlowLinkReport(QTextStream& out, const QList<ScaleFigures>& scales);
