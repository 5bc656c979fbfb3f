#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The floor under the desk's figures: the statements that a sign-in, a registration and a
// save send, issued straight through SQLite's C API on one connection, each prepared once and
// kept, every column read of the rows the program reads and nothing more done with them: a
// dataset's first records where the program reads no more, a whole table only where it reads
// one whole (the teachers, which it sorts). What the embedded engine does for those
// statements is done too: the login checks with their password hashes, GET_USER's own
// statements, the day difference through the engine's function.
class FloorSession {
public:
    explicit FloorSession(QString databasePath);
    ~FloorSession();
    FloorSession(const FloorSession&) = delete;
    FloorSession& operator=(const FloorSession&) = delete;

    // GET_USER under the bootstrap login, then the clerk's own connection with the issued
    // sheets, the teachers and the date format.
    void signIn();
    // The sheet's checks, its return, its grade record and the marks its kind allows; the
    // first registration of a session also reads the first records of every lookup table.
    // With the window, the student, group and discipline that the record shows are also looked
    // up by their key, each once a session, unless the first records held it.
    void registerSheet(int sheet, bool first, bool withWindow = false);
    // Writes the registered record with a new mark and its four audit rows.
    void save(int sheet);

private:
    struct Login {
        QByteArray login;
        QByteArray password;
    };

    void open(const Login& login);
    void close();
    sqlite3_stmt* statement(const char* sql);
    void checkLogin(const Login& login);
    Login getUser();
    void readLookups();
    void readGradeRecord(int sheet);
    void lookUpWhatTheWindowShows();
    // A lookup table the window reads one key of: its statements, and the keys it holds.
    struct KeyedLookup {
        const char* firstRecords;
        const char* oneKey;
        int gradeRecordColumn;
        std::set<qint64> known;
    };
    void writeAuditRow(int sheet, const QString& field, const QByteArray& oldValue,
                       const QByteArray& newValue);

    QString databasePath_;
    sqlite3* db_ = nullptr;
    std::map<const char*, sqlite3_stmt*> statements_; // by the text's address: ours are literals
    qint64 userId_ = 0;
    QByteArray computer_;

    // The grade record as the registration left it.
    std::optional<qint64> mark_;
    qint64 form_ = 0;
    qint64 version_ = 0;
    std::vector<qint64> allowedMarks_;
    std::map<int, qint64> gradeRecordKeys_; // by column of mark_mag
    std::vector<KeyedLookup> keyedLookups_;
};
