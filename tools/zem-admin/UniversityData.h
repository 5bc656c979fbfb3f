#pragma once

#include <QDate>
#include <QString>

class AdminDatabase;

// A university's register after ten years of exam sheets, added to the demo database for
// measuring the program at the size it meets in a dean's office. Scale 1 is about 30 000
// students, 2 000 teachers, 1 500 groups, 50 000 planned exams (gr_sem_disc_exam) and
// 1 000 000 grade records, each but a few with its exam sheet issued, 800 000 of them
// returned; a smaller or larger scale has proportionally as many rows.

// The bench clerk: the clerk of the first of the university's dean's offices, who may
// register that office's sheets.
inline constexpr char kBenchClerkLogin[] = "bench";
inline constexpr char kBenchClerkPassword[] = "bench1";

// The largest scale the tool builds: ten million grade records.
inline constexpr double kLargestScale = 10;

// The rows added at one scale.
struct UniversitySize {
    qint64 groups;
    qint64 students;
    qint64 teachers;
    qint64 plannedExams;
    qint64 gradeRecords; // and as many rows of issued sheets
    qint64 returnedSheets;

    static UniversitySize atScale(double scale);
};

// Adds the university's rows to a database that holds the demo's, dated back from `today`;
// returns what was added, as the tool reports it. The caller holds the transaction.
QString fillUniversity(AdminDatabase& db, const UniversitySize& size, const QDate& today);
