#pragma once

#include "TestEngine.h"

#include <memory>

class PostgresServer;

// The test's own PostgreSQL server, started at the first template and stopped with the object:
// the template a database of it, each fresh database a copy of the template (or made from
// statements) under a name of its own. An embedded file is loaded by zem-admin's loader with
// the db/postgresql scripts, each clerk's role then signing in with "pw-<role>". The owner is
// the server's superuser.
class PostgresTestEngine : public TestEngine {
public:
    PostgresTestEngine();
    ~PostgresTestEngine() override;

    Kind kind() const override { return Kind::PostgreSql; }
    QString unavailable() const override;

    void prepare(const QStringList& statements) override;
    void prepareFromFile(const QString& embeddedFile) override;
    void freshDatabase() override;
    void freshDatabase(const QStringList& statements) override;
    void discardDatabase() override;

    void address(Connection& connection, const QString& login = {},
                 const QString& password = {}) const override;
    QString loadedPassword(const QString& login, const QString& filePassword) const override;
    using TestEngine::run;
    void run(const QStringList& statements) const override;
    QList<QVariantList> rows(const QString& sql) const override;
    QStringList schema(const QStringList& embedded) const override;

    // The server, started at the first use, and the current database's name.
    PostgresServer& server();
    QString database() const { return database_; }

private:
    QString nextDatabase();

    std::unique_ptr<PostgresServer> server_;
    QString database_;
    int databases_ = 0;
};
