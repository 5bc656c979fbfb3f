#pragma once

#include "ChildProcesses.h"

#include <QString>
#include <memory>

// The ways in which an embedded database becomes unavailable while the program has it open.
enum class DatabaseFaultKind {
    // The file is deleted; it is back when a copy made just before is put in its place, as an
    // administrator restores a backup.
    Removed,
    // The file is write-protected: it gets the file system's immutable attribute, the one
    // protection that stops root as well (permissions do not).
    WriteProtected,
    // The database is marked read-only in its own header (a write version the engine does not
    // write), which every connection honours, root's included.
    MarkedReadOnly,
    // Another process holds the database's exclusive lock, longer than the program waits.
    Locked,
    // The disk that holds the database fills up: another file takes every free byte, and
    // gives them back when it is deleted.
    DiskFull,
};

QString faultName(DatabaseFaultKind kind);

// A small disk for databases whose disk a test fills: a tmpfs mounted in a mount namespace of
// the process's own, so that it never shows on the machine and goes with the process however
// the process ends. Made before any thread starts.
class SmallDisk {
public:
    SmallDisk();
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when there is no disk, and then whyNot() says why.
    QString folder() const { return folder_; }
    QString whyNot() const { return whyNot_; }

private:
    QString folder_;
    QString whyNot_;
};

// One fault of one database file: inject() brings it about, lift() undoes it ("the database
// is back"); the end of the object lifts a fault that is still there.
class DatabaseFault {
public:
    DatabaseFault(DatabaseFaultKind kind, QString path);
    ~DatabaseFault();
    DatabaseFault(const DatabaseFault&) = delete;
    DatabaseFault& operator=(const DatabaseFault&) = delete;

    // Empty when the fault can be brought about here, else why not (the immutable attribute
    // needs a file system that has it and the right to set it; a full disk needs one small
    // enough to fill).
    static QString unavailableBecause(DatabaseFaultKind kind, const QString& folder);

    void inject();
    void lift();

private:
    DatabaseFaultKind kind_;
    QString path_;
    bool injected_ = false;
    std::unique_ptr<LockHolder> lock_;
};
