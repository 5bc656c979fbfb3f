#pragma once

#include <QDate>
#include <QString>

class AdminDatabase;

// The demo database's content, for whoever tries ZEM 19: a small faculty's reference data,
// clerks who show each answer of the sign-in, and exam sheets that show each case of a
// sheet's return, issued a number of days before today.

// Ids of the demo's fixed reference rows, which the university-scale rows use as well.
namespace DemoReference {
constexpr int kExam = 1, kCredit = 2;
constexpr int kExcellent = 1, kGood = 2, kSatisfactory = 3, kUnsatisfactory = 4, kPassed = 5,
              kFailed = 6;
// Forms of the mark sheet: a session's mark comes on a statement, a re-sit's on an exam sheet.
constexpr int kStatement = 1, kExamSheet = 2;
} // namespace DemoReference

// Fills a database that the schema and logins scripts have just made. The caller holds the
// transaction.
void fillDemoDatabase(AdminDatabase& db, const QDate& today);

// The demo clerks with their passwords and the demo sheets, each with what it shows.
QString demoSummary();
