#pragma once

#include "DeskServer.h"

class SqlServerTestEngine;
class TdsTestServer;

// The demo behind the SQL Server test server: each case a fresh copy of the demo file served on
// a free loopback port, the settings file naming "127.0.0.1,<port>", as a workstation on Linux
// reaches SQL Server through FreeTDS. The test reads and changes the file itself, in the
// embedded engine's SQL that the test server runs.
class SqlServerDeskServer : public DeskServer {
public:
    explicit SqlServerDeskServer(SqlServerTestEngine& engine);

    QString unavailable() const override { return {}; }
    void prepare(const QString& demoFile) override;
    Address serveFreshDemo() override;
    void discardDemo() override;
    QVariant scalar(const QString& sql) const override;
    void run(const QString& sql) const override;
    void refuseAuditRows(const QString& descriptionLike, const QString& refusal) override;
    void acceptAuditRows() override;

    // The server of the current case, for what only it records.
    const TdsTestServer& server() const;

private:
    SqlServerTestEngine& engine_;
    QString database_;
};
