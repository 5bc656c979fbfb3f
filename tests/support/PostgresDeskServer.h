#pragma once

#include "DeskServer.h"

class PostgresTestEngine;

// The demo on the test's own PostgreSQL server, loaded once into the engine's template with the
// DBA's scripts and copied into a database of its own for each case; the settings file names
// "pg:127.0.0.1:<port>".
class PostgresDeskServer : public DeskServer {
public:
    explicit PostgresDeskServer(PostgresTestEngine& engine);

    QString unavailable() const override;
    void prepare(const QString& demoFile) override;
    Address serveFreshDemo() override;
    void discardDemo() override;
    QVariant scalar(const QString& sql) const override;
    void run(const QString& sql) const override;
    void refuseAuditRows(const QString& descriptionLike, const QString& refusal) override;
    void acceptAuditRows() override;

private:
    PostgresTestEngine& engine_;
};
