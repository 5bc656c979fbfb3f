#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <vector>

struct pg_conn;

// Where the bench's PostgreSQL database is and who signs in to it first.
struct PostgresPlace {
    QString host;
    int port = 0;
    QString database;
    QString bootstrapLogin;
    QString bootstrapPassword;
};

// The floor under the desk's figures on PostgreSQL: the statements that a sign-in, a
// registration and a save send, in the form the engine gives them, straight through libpq,
// each prepared once per connection, every value of the rows the program reads taken out and
// nothing more done with them. Where the program reads a dataset's first records, the floor
// reads those records through a cursor, since a plain statement's result comes whole; the
// teachers are read whole, since the program sorts them. What the server does for those
// statements is done too: the TLS sign-in of both roles, get_user with its password hash, the
// session's settings, and the save's transaction.
class PostgresFloor {
public:
    PostgresFloor(PostgresPlace place, QString clerkLogin, QString clerkPassword);
    ~PostgresFloor();
    PostgresFloor(const PostgresFloor&) = delete;
    PostgresFloor& operator=(const PostgresFloor&) = delete;

    // get_user under the bootstrap role, then the clerk's own role with the issued sheets,
    // the teachers and the date format.
    void signIn();
    // The sheet's checks, its return, its grade record and the marks its kind allows; the
    // first registration of a session also reads the first records of every lookup table.
    // With the window, the student, group and discipline that the record shows are also
    // looked up by their key, each once a session, unless the first records held it.
    void registerSheet(int sheet, bool first, bool withWindow = false);
    // Writes the registered record with a new mark and its four audit rows, in one transaction.
    void save(int sheet);

private:
    class Rows;
    struct KeyedLookup {
        const char* table;
        const char* oneKey;
        int gradeRecordColumn;
        std::set<qint64> known;
    };

    void open(const QByteArray& login, const QByteArray& password);
    void close();
    // A statement prepared on this connection, by its text's address: ours are literals.
    const char* prepared(const char* sql, int parameterCount);
    Rows run(const char* sql, const std::vector<QByteArray>& values,
             const std::vector<bool>& nulls = {});
    // A statement's first records, as a dataset reads them on opening.
    Rows firstRecords(const char* sql);
    void readLookups();
    void readGradeRecord(int sheet);
    void writeAuditRow(int sheet, const QString& field, const QByteArray& oldValue,
                       const QByteArray& newValue);

    PostgresPlace place_;
    QByteArray clerkLogin_;
    QByteArray clerkDigest_;
    pg_conn* conn_ = nullptr;
    std::map<const char*, QByteArray> statements_;
    qint64 userId_ = 0;
    QByteArray computer_;

    std::optional<qint64> mark_;
    qint64 form_ = 0;
    qint64 version_ = 0;
    std::vector<qint64> allowedMarks_;
    std::map<int, qint64> gradeRecordKeys_;
    std::vector<KeyedLookup> keyedLookups_;
};
