#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtTest>
#include <memory>

class Connection;

// A database engine that one test body runs over: the embedded engine, the SQL Server test
// server (through FreeTDS) or the test's own PostgreSQL server. The test asks it for a fresh
// database, copied from a template made once or made afresh from statements, opens the
// program's connections to it, and reads and changes that database from outside them, as its
// owner. Statements given to it are in the embedded engine's words; schema() puts a table's
// definition into the engine's own.
//
// A test program of one body is built once and run once per engine, the engine named on its
// command line: "tst_dataset -engine postgresql" (ZEM_TEST_OVER_ENGINES_MAIN).
class TestEngine {
public:
    enum class Kind { Sqlite, SqlServer, PostgreSql };

    virtual ~TestEngine() = default;

    // The engines by the names their command line gives: "sqlite", "sqlserver", "postgresql".
    static QStringList names();
    // The engine of that name; null for a name that is none of them.
    static std::unique_ptr<TestEngine> named(const QString& name);
    // The engine named by "-engine <name>", taken out of the arguments so that Qt Test never
    // sees it; null (with the reason on the standard error) when none or an unknown one is
    // named.
    static std::unique_ptr<TestEngine> fromCommandLine(int& argc, char** argv);

    virtual Kind kind() const = 0;
    QString name() const;
    // Why this engine cannot run on this machine; empty when it can.
    virtual QString unavailable() const = 0;

    // Once, before the first case: the template that freshDatabase() copies, made from
    // statements ...
    virtual void prepare(const QStringList& statements) = 0;
    // ... or from an embedded database file (zem-admin's demo, a test's fixture), as the
    // engine's administrator would load it: served as it is, or loaded by zem-admin's loader.
    virtual void prepareFromFile(const QString& embeddedFile) = 0;
    // A fresh copy of the template, in place of the current database.
    virtual void freshDatabase() = 0;
    // A fresh database made from statements alone, in place of the current one.
    virtual void freshDatabase(const QStringList& statements) = 0;
    // The current database is gone; the next case asks for a fresh one.
    virtual void discardDatabase() = 0;

    // Points a connection at the current database, as a settings file would, without opening
    // it: under a database login, or as the database's owner when none is given.
    virtual void address(Connection& connection, const QString& login = {},
                         const QString& password = {}) const = 0;
    // A connection of its own to the current database, opened.
    std::unique_ptr<Connection> connect(const QString& login = {},
                                        const QString& password = {}) const;
    // The password of a database login after prepareFromFile: the file's own, or the one
    // that the engine's load gave the login's role.
    virtual QString loadedPassword(const QString& login, const QString& filePassword) const
    {
        Q_UNUSED(login);
        return filePassword;
    }

    // Statements on the current database as its owner, on a connection other than the test's;
    // throws with the engine's text.
    virtual void run(const QStringList& statements) const = 0;
    void run(const QString& statement) const { run(QStringList{statement}); }
    // The first column of the first row of a query, and every row of one (null: an invalid
    // QVariant).
    QVariant scalar(const QString& sql) const;
    virtual QList<QVariantList> rows(const QString& sql) const = 0;

    // Table definitions of the embedded engine in this engine's words: its identity column,
    // its time stamp and its floating point type.
    virtual QStringList schema(const QStringList& embedded) const { return embedded; }

    // Whether a missing engine fails the test instead of skipping it: set by ZEM_REQUIRE_ENGINES
    // (make test sets it, since the setup installs every engine).
    static constexpr char kRequireVariable[] = "ZEM_REQUIRE_ENGINES";
    static bool everyEngineRequired() { return !qEnvironmentVariableIsEmpty(kRequireVariable); }
};

// In a test function (initTestCase): skips the test when its engine cannot run on this
// machine, or fails it when every engine is required.
#define ZEM_SKIP_UNLESS_AVAILABLE(engine)                                                          \
    do {                                                                                           \
        const QString zemWhy = (engine).unavailable();                                             \
        if (!zemWhy.isEmpty()) {                                                                   \
            if (TestEngine::everyEngineRequired())                                                 \
                QFAIL(qPrintable(zemWhy + QStringLiteral(" (%1 is set: every engine must run)")    \
                                              .arg(TestEngine::kRequireVariable)));                \
            QSKIP(qPrintable(zemWhy));                                                             \
        }                                                                                          \
    } while (false)

// The main function of a test program whose one body runs over the engine its command line
// names; the test object is made with that engine.
#define ZEM_TEST_OVER_ENGINES_MAIN(TestObject)                                                     \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        const std::unique_ptr<TestEngine> engine = TestEngine::fromCommandLine(argc, argv);        \
        if (!engine)                                                                               \
            return 2;                                                                              \
        QCoreApplication app(argc, argv);                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        TestObject test(*engine);                                                                  \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
