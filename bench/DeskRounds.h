#pragma once

#include "BenchSite.h"
#include "Figures.h"

// Rounds of the desk as a clerk works it. A round begins in a fresh data module with the
// sign-in, then registers each sheet and saves it with a new mark: the first registration
// finds the lookups not yet open, the later ones find them open. Each round adds its times to
// the figures under its path; any failure, or a message box the bench did not expect, throws.

// Through the data layer alone: the sign-in window's button, ReturnRegistration::run, and
// SaveGradeRecord with the change history attached (the desk's save, one transaction);
// its figures go under `path`.
void runDataLayerRound(const QString& programFolder, const QList<BenchSheet>& sheets, Path path,
                       ScaleFigures& figures);
// Through the main window, shown offscreen: Enter in the sheet-number edit until the record is
// ready and painted, and Save_BtnClick answered Yes; its figures go under `path`, with what
// the link carried when the program folder's database is behind one.
void runWindowRound(const QString& programFolder, const QList<BenchSheet>& sheets,
                    ScaleFigures& figures, Path path = Path::Window, const LinkMeter& link = {});
// The floor of the same steps (FloorSession): the program's statements, which are the same
// with the window and without it.
void runFloorRound(const QString& databasePath, const QList<BenchSheet>& sheets, Path path,
                   ScaleFigures& figures);
