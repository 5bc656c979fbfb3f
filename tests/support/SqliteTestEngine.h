#pragma once

#include "TestEngine.h"
#include "TestFolder.h"

#include <optional>

// The embedded engine: the template a database file of its own, each fresh database a copy of
// it in a folder of its own, reached by the connection string that names the file in that
// folder. A database login signs in with User ID and Password, as the clerk's connection does.
class SqliteTestEngine : public TestEngine {
public:
    Kind kind() const override { return Kind::Sqlite; }
    QString unavailable() const override { return {}; }

    void prepare(const QStringList& statements) override;
    void prepareFromFile(const QString& embeddedFile) override;
    void freshDatabase() override;
    void freshDatabase(const QStringList& statements) override;
    void discardDatabase() override;

    void address(Connection& connection, const QString& login = {},
                 const QString& password = {}) const override;
    using TestEngine::run;
    void run(const QStringList& statements) const override;
    QList<QVariantList> rows(const QString& sql) const override;

    // The current database's file, which the engine's own programs may open.
    QString databaseFile() const;

private:
    std::optional<TestFolder> templateFolder_;
    QString template_;
    QString fileName_ = QStringLiteral("test.db");
    std::optional<TestFolder> folder_;
};
