#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTemporaryDir>

// The demo database that `zem-admin demo-db` makes, made once for a whole fuzzing run and then
// laid down afresh for every input, so that no input sees what an earlier one wrote. The demo
// clerk "clerk" signs in with a database password of its own, whose slow hash is made with
// libsodium's least cost: a connection is opened for every input, and the hash of the demo's
// own cost would take longer than the rest of the input. The copy lies in memory where the
// system has a memory file system: the desk's commits wait for the disk, and on a disk they
// take about as long as the rest of the input.
class DemoTemplate {
public:
    DemoTemplate();

    // The day the demo's sheets were issued and returned relative to.
    QDate today() const { return today_; }
    // The demo clerk who registers sheets: id in ZEM_USERS, login as typed, database login.
    int clerkId() const { return clerkId_; }
    QString clerkLogin() const;
    QString clerkDatabaseLogin() const { return clerkDatabaseLogin_; }

    // The folder the copy lies in and the connection string that signs the clerk in to it.
    QString folder() const { return folder_.path(); }
    QString copyPath() const;
    QString clerkConnectionString() const;

    // Replaces the copy with the demo as made; no connection may have the copy open.
    void layDownCopy() const;

private:
    void makeDemo();
    void giveClerkCheapPassword();

    QTemporaryDir folder_;
    QByteArray demo_;
    QDate today_;
    int clerkId_ = 0;
    QString clerkDatabaseLogin_;
};
