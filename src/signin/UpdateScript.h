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

// Windows: the batch file "ZEM 19.bat", ten lines each ended by CR LF. Its home folder is its
// working directory; it retries deleting the old executable until the program has ended, then
// copies the new one into place.
UpdateScript WindowsUpdateScript();

// POSIX: the /bin/sh script "ZEM 19.sh", working in its own folder. It waits at most a minute
// for the process `runningPid` to end (and installs nothing if it does not), then renames the
// new executable into place, so that a running binary is never written over, and keeps it
// executable.
UpdateScript PosixUpdateScript(qint64 runningPid);

// The script of the platform this program runs on.
UpdateScript ThisPlatformUpdateScript(qint64 runningPid);
