#pragma once

#include "SqliteTestEngine.h"

#include <memory>

class TdsTestServer;

// The SQL Server test server in front of each fresh database, on a free loopback port, reached
// through FreeTDS as a workstation on Linux reaches SQL Server. Behind it is an embedded
// database file, made and copied as the embedded engine's are; the test reads and changes that
// file itself, in the embedded engine's SQL that the test server runs. Without a database login
// the connection signs in as one the server lets in.
class SqlServerTestEngine : public SqliteTestEngine {
public:
    SqlServerTestEngine();
    ~SqlServerTestEngine() override;

    Kind kind() const override { return Kind::SqlServer; }

    void freshDatabase() override;
    void freshDatabase(const QStringList& statements) override;
    void discardDatabase() override;

    void address(Connection& connection, const QString& login = {},
                 const QString& password = {}) const override;

    // The server of the current database, for what only it records.
    TdsTestServer& server() const { return *server_; }

private:
    void serve();

    std::unique_ptr<TdsTestServer> server_;
};
