#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The floor under the desk's figures: the statements that a sign-in, a registration and a
// save send, issued straight through SQLite's C API on one connection, each prepared once and
// kept, every column of every row read and nothing more done with it. What the embedded
// engine does for those statements is done too: the login checks with their password hashes,
// GET_USER's own statements, the day difference through the engine's function.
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
    // first registration of a session also reads every lookup table.
    void registerSheet(int sheet, bool first);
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
    std::vector<qint64> allowedMarks_;
};
