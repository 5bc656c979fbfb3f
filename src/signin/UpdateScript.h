#pragma once

#include <QByteArray>
#include <QString>

// How a downloaded release takes the running program's place: a script beside the program
// waits until the program has ended, puts the new executable from the download folder
// "tempZEM" in its place, removes that folder and starts the new program, whose sign-in
// window deletes the script.
struct UpdateScript {
    // The executable's file name, in the program's folder and in the download folder.
    QString programFile;
    // The script's file name, beside the program.
    QString scriptFile;
    QByteArray text;
};

// What the script is to install: the release the program has verified.
struct ReleaseToInstall {
    // The process of the running program, which the script waits for.
    qint64 runningPid = 0;
    // The release's sequence number, as signed.
    quint64 release = 0;
    // The BLAKE2b-512 hash of the verified file, the one its signature covers.
    QByteArray hash;
};

// Beside the program, left by the POSIX script when it took a release back: the note on why,
// which the next start shows and removes, and the release that is not to be installed again.
// The note's first line is "failed-start RELEASE EXIT-STATUS" or "failed-install RELEASE",
// the end of the log of the release or of the installation follows.
inline const QString kUpdateFailureNoteFile = QStringLiteral("ZEM 19.update-failed");
inline const QString kRolledBackReleaseFile = QStringLiteral("ZEM 19.rolled-back");

// Windows: the batch file "ZEM 19.bat", ten lines each ended by CR LF. Its home folder is its
// working directory; it retries deleting the old executable until the program has ended, then
// copies the new one into place.
UpdateScript WindowsUpdateScript();

// POSIX: the /bin/sh script "ZEM 19.sh", working in its own folder. It waits at most a minute
// for the running program to end (and installs nothing if it does not). It installs the
// release only when it is a plain file with the verified hash, renames it into place, so that
// a running binary is never written over, and keeps the old program until the new one has
// started: a release that ends with an error within a few seconds, or cannot be put in place,
// is replaced by the old program again, which is started and finds the note beside itself.
UpdateScript PosixUpdateScript(const ReleaseToInstall& release);

// The script of the platform this program runs on. Its file names do not depend on `release`.
UpdateScript ThisPlatformUpdateScript(const ReleaseToInstall& release = {});
