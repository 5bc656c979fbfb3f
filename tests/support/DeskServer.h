#pragma once

#include <QString>
#include <QVariant>
#include <memory>

class TestEngine;

// A database server that a test runs the whole desk against: the demo database that zem-admin
// makes, served afresh for each test case, and reached by the program through its settings file
// alone. The test reads and changes the served database from outside the program, as the
// server's administrator. Each is built on the fixture of its engine (TestEngine).
class DeskServer {
public:
    // What the settings file names: the bootstrap login, the database and the server.
    struct Address {
        QString login;
        QString password;
        QString database;
        QString dataSource;
    };

    virtual ~DeskServer() = default;

    // The desk's server over an engine's fixture, which it keeps using; null for the embedded
    // engine, which serves no workstation.
    static std::unique_ptr<DeskServer> over(TestEngine& engine);

    // Why this server cannot run on this machine; empty when it can.
    virtual QString unavailable() const = 0;
    // Once, before the first case: takes in the demo database file that zem-admin made.
    virtual void prepare(const QString& demoFile) = 0;
    // Before each case: a fresh copy of the demo, served.
    virtual Address serveFreshDemo() = 0;
    // After each case: that copy is no longer served.
    virtual void discardDemo() = 0;

    // The first column of the first row of a query on the served copy.
    virtual QVariant scalar(const QString& sql) const = 0;
    // A statement on the served copy; fails the test (throws) with the server's text.
    virtual void run(const QString& sql) const = 0;
    // From now on each audit row whose description is LIKE the pattern is refused by the
    // server with the text, inside the statement that writes it; until audit rows are accepted
    // again.
    virtual void refuseAuditRows(const QString& descriptionLike, const QString& refusal) = 0;
    virtual void acceptAuditRows() = 0;

protected:
    // A text as an SQL string literal, for the statements a test composes.
    static QString literal(QString text) { return '\'' + text.replace('\'', "''") + '\''; }
};
