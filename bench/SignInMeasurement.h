#pragma once

#include <QList>
#include <QStringList>
#include <QTextStream>

// The sign-in as the clerk meets it, on the embedded engine: Enter in the sign-in window until
// the main window is shown and painted, each run in a fresh process of its own, as the program
// signs in once a run, cold; with the process's peak memory up to then. Beside it its floor,
// in a fresh process too: FloorSession's sign-in as the same clerk, without windows (both
// connections opened as the engine opens them, with the session's functions and triggers,
// the login's check and grants and the authorizer; GET_USER's statements and writes with its
// one slow check of the clerk's password; the issued sheets' first rows and the whole teacher
// list, sorted; FloorStatements.h lists what both send).

// The arguments by which the bench runs itself for one sign-in.
bool isSignInRun(const QStringList& arguments);
// That run: prints its figures as one JSON line; a failure is told on standard error and
// ends it with 1.
int runSignInReportingErrors(const QStringList& arguments);

// Measures the sign-in on the demo database (built in the cache folder) and on each scale's
// cached database, `rounds` runs each, and prints the table with its targets.
void printSignInReport(QTextStream& out, const QString& cacheFolder, const QList<double>& scales,
                       int rounds);
