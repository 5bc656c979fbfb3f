#pragma once

#include "SqliteFile.h"

#include <QDate>
#include <memory>

class Connection;
class TDM_PR;

// An embedded database with the real schema and logins, one clerk and the reference data of
// a small faculty, for tests of the desk and the change history. Exam sheets are added one by
// one, issued a number of days before the test's today.
class DeskDatabase {
public:
    // Kinds of assessment of the fixture and the marks each allows.
    static constexpr int kExam = 1; // отлично, хорошо, удовлетворительно, неудовлетворительно
    static constexpr int kCredit = 2; // зачтено, не зачтено
    static constexpr int kNoMarks = 3;

    explicit DeskDatabase(QDate today);

    // The database login that the clerk's sign-in hands out.
    static QString clerkDatabaseLogin();
    static QString clerkDatabasePassword();

    SqliteFile& file() { return *file_; }
    QDate today() const { return today_; }
    int clerkId() const { return clerkId_; }

    struct Sheet {
        int daysAgo = 0;
        bool right = true;
        bool issued = true;
        bool returned = false;
        int examination = kExam;
    };
    // Adds a grade record and its exam sheet; returns the sheet's number.
    int addSheet(const Sheet& sheet);
    int addSheet(int daysAgo) { return addSheet(Sheet{daysAgo}); }
    // Issues a sheet once more.
    void issueAgain(int sheet, int daysAgo);

    // Opens the data module's connection under the clerk's database login, as a successful
    // sign-in leaves it.
    void signIn(TDM_PR& dataModule) const;
    // A connection of its own under the clerk's database login, as a clerk could open one
    // beside the program.
    std::unique_ptr<Connection> openAsClerk() const;

private:
    std::unique_ptr<SqliteFile> file_;
    QDate today_;
    int clerkId_ = 0;
};
