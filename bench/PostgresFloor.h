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
// registration and a save send (FloorStatements.h lists them), in the form the engine gives
// them, straight through libpq, each prepared once per connection (its prepare travels in the
// pipeline of its first run, so that it costs no round trip of its own), the statements that
// the program sends together in one pipeline, every value of the rows the program reads taken
// out and nothing more done with them. The connections are opened as the engine opens them
// (the same keys, TLS, the session's settings with the identity columns), and what the server
// does for the statements is done: get_user with its password hash and its record of the
// attempt, get_mark_mag with its right, the save's transaction with its triggers.
class PostgresFloor {
public:
    PostgresFloor(PostgresPlace place, QString clerkLogin, QString clerkPassword);
    ~PostgresFloor();
    PostgresFloor(const PostgresFloor&) = delete;
    PostgresFloor& operator=(const PostgresFloor&) = delete;

    // get_user under the bootstrap role, then the clerk's own role with the issued sheets,
    // the teachers and the date format.
    void signIn();
    // The sheet's checks, its return, its grade record, the marks its kind allows and the
    // lookups of what the record shows; the first registration of a session also reads the
    // first rows of every lookup table.
    void registerSheet(int sheet, bool first);
    // Writes the registered record with a new mark and its four audit rows, in one transaction.
    void save(int sheet);

private:
    class Rows;
    struct Sent {
        const char* sql; // the program's text; its PostgreSQL form is prepared
        std::vector<QByteArray> values;
        std::vector<bool> nulls = {};
    };

    void open(const QByteArray& login, const QByteArray& password);
    void close();
    // The statements in one pipeline, one round trip: each prepared there on its first run.
    std::vector<Rows> pipeline(const std::vector<Sent>& statements);
    Rows one(const Sent& statement);
    void simple(const char* sql);
    void askRoutine(const char* function);
    void readGradeRecord(Rows& record);

    PostgresPlace place_;
    QByteArray clerkLogin_;
    QByteArray clerkDigest_;
    pg_conn* conn_ = nullptr;
    // The PostgreSQL forms and the names they were prepared under, on this connection.
    std::map<const char*, std::pair<QByteArray, QByteArray>> statements_;
    qint64 userId_ = 0;
    QByteArray computer_;
    QByteArray address_;

    std::map<QByteArray, std::optional<QByteArray>> record_;
    std::vector<qint64> allowedMarks_;
    std::vector<std::set<QByteArray>> lookupKeys_;
};
