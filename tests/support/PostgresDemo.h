#pragma once

#include <QString>

class PostgresServer;

// A ZEM 19 database on the test's own PostgreSQL server, loaded by zem-admin's loader: the
// db/postgresql scripts as a DBA loads them, then every row of an embedded database (zem-admin's
// demo, a test's fixture) copied in. Each clerk's database role is made with the password
// "pw-<role>", and each clerk's sign-in password is the demo's ("<login>1"), hashed as the server's
// functions hash it.
class PostgresDemo {
public:
    static constexpr char kBootstrapLogin[] = "zem_boot";
    static constexpr char kBootstrapPassword[] = "boot-pass";

    // Loads `database` (which must exist and be empty) from the embedded database file.
    static void load(PostgresServer& server, const QString& database, const QString& demoFile);
};
