#pragma once

#include "BenchSite.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The floor under the desk's figures on the embedded engine: the statements that a sign-in, a
// registration and a save send (FloorStatements.h lists them), issued straight through
// SQLite's C API, in the program's order, each prepared once per connection and kept, every
// value of the rows the program reads taken out and nothing more done with them. Each
// connection is opened as the engine opens one, with the same setup called the same way: the
// session's functions and temporary triggers (the history row, the audit rows'
// server-filled columns, the return and update rights), the login's check and its grants,
// the authorizer. What the engine's procedures do (GET_USER, GET_MARK_MAG) is done with their
// statements, under their rights. No windows, no datasets: the rest of a step's time is the
// program's own.
class FloorSession {
public:
    // Signs in as the given clerk; by default the bench clerk, who has the sheets' rights.
    explicit FloorSession(QString databasePath, QByteArray clerkLogin = kBenchClerkLogin,
                          QString clerkPassword = QString::fromLatin1(kBenchClerkPassword));
    ~FloorSession();
    FloorSession(const FloorSession&) = delete;
    FloorSession& operator=(const FloorSession&) = delete;

    // GET_USER under the bootstrap login, then the clerk's own connection with the issued
    // sheets, the teachers (sorted by name, as the program sorts them) and the date format.
    void signIn();
    // The sheet's checks, its return, its grade record, the marks its kind allows and the
    // lookups of what the record shows; the first registration of a session also reads the
    // first records of every lookup table.
    void registerSheet(int sheet, bool first);
    // Writes the registered record with a new mark and its four audit rows, in one transaction.
    void save(int sheet);

private:
    struct Login {
        QByteArray login;
        QByteArray password;
    };
    struct LookupKeys {
        std::set<QByteArray> known;
    };

    void open(const Login& login);
    void close();
    sqlite3_stmt* statement(const char* sql);
    void exec(const char* sql);
    Login getUser();
    void readTeachersSorted();
    void readLookups();
    void readGradeRecord(int sheet);
    void lookUpWhatTheRecordShows();
    void writeAuditRow(int sheet, const QString& field, const QByteArray& oldValue,
                       const QByteArray& newValue);

    QString databasePath_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<SqliteSecurity> security_;
    std::map<const char*, sqlite3_stmt*> statements_; // by the text's address: ours are literals
    qint64 userId_ = 0;
    QByteArray clerkLogin_;
    QString clerkPassword_;
    QByteArray computer_;
    QByteArray address_;

    // The grade record as the registration left it, its columns by name.
    std::map<QByteArray, std::optional<QByteArray>> record_;
    std::optional<qint64> mark_;
    qint64 form_ = 0;
    qint64 version_ = 0;
    std::vector<qint64> allowedMarks_;
    // The keys each lookup dataset holds: its first records' and those looked up since.
    std::vector<LookupKeys> lookupKeys_;
};
