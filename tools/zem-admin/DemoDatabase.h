#pragma once

#include <QDate>
#include <QString>

class AdminDatabase;

// The demo database's content, for whoever tries ZEM 19: a small faculty's reference data,
// clerks who show each answer of the sign-in, and exam sheets that show each case of a
// sheet's return, issued a number of days before today.

// Fills a database that the schema and logins scripts have just made. The caller holds the
// transaction.
void fillDemoDatabase(AdminDatabase& db, const QDate& today);

// The demo clerks with their passwords and the demo sheets, each with what it shows.
QString demoSummary();
