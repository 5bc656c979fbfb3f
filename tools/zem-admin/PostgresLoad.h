#pragma once

#include <QString>
#include <functional>

// A PostgreSQL database to load, reached as its owner (the DBA) over TCP.
struct PostgresTarget {
    QString host;
    int port = 5432;
    QString database; // must exist and be empty
    QString user;
    QString password;

    // The Data Source of the program's settings file for this server.
    QString dataSource() const;
    // The connection string under which the tool works on the database as its owner.
    QString connectionString() const;
};

struct PostgresLoad {
    QString bootstrapLogin;
    QString bootstrapPassword;
    // The password of each clerk's database role, which GET_USER hands out to the desk.
    std::function<QString(const QString& role)> rolePassword;
};

// Loads the target as a DBA loads it (the db/postgresql scripts, through psql), then copies in
// every row of an embedded ZEM 19 database (the demo, a test's fixture). Sign-in passwords
// cannot be carried over from the embedded file's hashes: each clerk's becomes "<login>1", the
// demo's, hashed by the server's own functions. Throws Error on any failure.
void loadIntoPostgres(const PostgresTarget& target, const QString& embeddedFile,
                      const PostgresLoad& load);
