/*
 * Builds the texts of the two scripts that put a downloaded release in the running program's
 * place. The batch text is constant; the shell text is joined from literals, with the process
 * number, sequence number and hash written in as variables near its top, where the later steps
 * read them. Nothing is run or saved here: the caller receives file names and bytes.
 */
#include "UpdateScript.h"

// The loop tests for the file rather than DEL's result: Windows does not let a running executable
// be deleted, so IF EXIST stays true and GOTO tries again until the process has ended. RD must
// follow COPY, because tempZEM is where the copy comes from.
UpdateScript WindowsUpdateScript()
{
    // The first name must equal ZEM_PROG plus ".exe", since the script looks for that name both in
    // tempZEM and beside itself.
    return {
        QStringLiteral("ZEM 19.exe"), QStringLiteral("ZEM 19.bat"),
        QByteArrayLiteral("@ECHO OFF\r\n"
                          "SET ZEM_PROG=ZEM 19\r\n"
                          "SET ZEM_HOME=%CD%\r\n"
                          "SET ZEM_TEMP=%ZEM_HOME%\\tempZEM\r\n"
                          ":do_del\r\n"
                          "DEL /Q \"%ZEM_HOME%\\%ZEM_PROG%.exe\"\r\n"
                          "IF EXIST \"%ZEM_HOME%\\%ZEM_PROG%.exe\" GOTO do_del\r\n"
                          "COPY \"%ZEM_TEMP%\\%ZEM_PROG%.exe\" \"%ZEM_HOME%\\%ZEM_PROG%.exe\"\r\n"
                          "RD /S /Q \"%ZEM_TEMP%\"\r\n"
                          "\"%ZEM_HOME%\\%ZEM_PROG%.exe\"\r\n")};
}

// In the script, take_back ends in exec, which replaces the shell, so a step that fails into
// not_installed is not followed by the next one. Standard error goes to the log before the first
// step, which brings the message of a failing mv or cp into the note. The old program is kept as a
// hard link, or as a copy where linking fails, before mv renames the new one over its name.
UpdateScript PosixUpdateScript(const ReleaseToInstall& release)
{
    // Long enough for a program that cannot start to have said so, short enough for the clerk.
    constexpr int kWatchSeconds = 5;
    // Counted in rounds of "sleep 1": once waited reaches 60, the script removes its log and exits
    // with 1, leaving tempZEM and the program as they were.
    constexpr int kLongestWaitSeconds = 60;
    // What of the log the note keeps.
    constexpr int kNoteLogBytes = 2000;
    // If release 42 exits with 3 after two seconds, wait returns 3 while started is empty, so 42
    // is written to ZEM_REFUSED and the note begins "failed-start 42 3". If it still runs after
    // five seconds, USR1 breaks off the wait and the trap sets started, so the status no longer
    // counts and the old program is removed. An exit with 0 within that time also keeps the
    // release. toHex gives lower-case digits, as b2sum prints them.
    return {QStringLiteral("ZEM 19"), QStringLiteral("ZEM 19.sh"),
            QByteArrayLiteral(
                "#!/bin/sh\n"
                "# Puts the release downloaded into tempZEM in the place of ZEM 19 once the\n"
                "# running program has ended, and starts it. The old program is kept until the\n"
                "# new one has started: a release that cannot be put in place, or that ends\n"
                "# with an error within ZEM_WATCH seconds, is replaced by the old program\n"
                "# again, which is started and finds the note ZEM_NOTE beside itself.\n"
                "cd \"$(dirname \"$0\")\" || exit 1\n"
                "ZEM_PROG='ZEM 19'\n"
                "ZEM_TEMP=tempZEM\n"
                "ZEM_PID=") +
                QByteArray::number(release.runningPid) + "\nZEM_RELEASE=" +
                QByteArray::number(release.release) + "\nZEM_HASH=" + release.hash.toHex() +
                "\nZEM_WATCH=" + QByteArray::number(kWatchSeconds) +
                QByteArrayLiteral("\n"
                                  "ZEM_NEW=\"$ZEM_PROG.new\"\n"
                                  "ZEM_OLD=\"$ZEM_PROG.previous\"\n"
                                  "ZEM_LOG=\"$ZEM_PROG.log\"\n"
                                  "ZEM_NOTE='") +
                kUpdateFailureNoteFile.toUtf8() + "'\nZEM_REFUSED='" +
                kRolledBackReleaseFile.toUtf8() +
                QByteArrayLiteral(
                    "'\n"
                    "rm -f \"$ZEM_LOG\" \"$ZEM_OLD\" \"$ZEM_NEW\"\n"
                    "exec 2>>\"$ZEM_LOG\"\n"
                    "\n"
                    "# Puts the old program back, leaves the note $1 with the end of the log\n"
                    "# and starts the old program.\n"
                    "take_back() {\n"
                    "    [ ! -f \"$ZEM_OLD\" ] || mv -f \"$ZEM_OLD\" \"$ZEM_PROG\"\n"
                    "    { echo \"$1\"; tail -c ") +
                QByteArray::number(kNoteLogBytes) +
                QByteArrayLiteral(" \"$ZEM_LOG\"; } >\"$ZEM_NOTE\"\n"
                                  "    rm -rf \"$ZEM_TEMP\" \"$ZEM_NEW\" \"$ZEM_LOG\"\n"
                                  "    exec \"./$ZEM_PROG\" </dev/null >/dev/null 2>&1\n"
                                  "}\n"
                                  "not_installed() {\n"
                                  "    echo \"$1\" >&2\n"
                                  "    take_back \"failed-install $ZEM_RELEASE\"\n"
                                  "}\n"
                                  "\n"
                                  "waited=0\n"
                                  "while kill -0 \"$ZEM_PID\" 2>/dev/null; do\n"
                                  "    if [ \"$waited\" -ge ") +
                QByteArray::number(kLongestWaitSeconds) +
                QByteArrayLiteral(
                    " ]; then rm -f \"$ZEM_LOG\"; exit 1; fi\n"
                    "    sleep 1\n"
                    "    waited=$((waited + 1))\n"
                    "done\n"
                    "\n"
                    "# Only the file the program verified is installed, checked once more by\n"
                    "# the hash its signature covers.\n"
                    "mv -f \"$ZEM_TEMP/$ZEM_PROG\" \"$ZEM_NEW\" || not_installed \"выпуск не "
                    "найден в $ZEM_TEMP\"\n"
                    "if [ -L \"$ZEM_NEW\" ] || [ ! -f \"$ZEM_NEW\" ]; then\n"
                    "    not_installed \"выпуск не является обычным файлом\"\n"
                    "fi\n"
                    "hash=$(b2sum <\"$ZEM_NEW\") || not_installed \"выпуск не читается\"\n"
                    "if [ \"${hash%% *}\" != \"$ZEM_HASH\" ]; then\n"
                    "    not_installed \"выпуск не тот файл, что был проверен\"\n"
                    "fi\n"
                    "chmod 755 \"$ZEM_NEW\" || not_installed \"выпуск не удаётся сделать "
                    "исполняемым\"\n"
                    "if [ -e \"$ZEM_PROG\" ]; then\n"
                    "    ln -f \"$ZEM_PROG\" \"$ZEM_OLD\" 2>/dev/null || cp -p \"$ZEM_PROG\" "
                    "\"$ZEM_OLD\" ||\n"
                    "        not_installed \"прежнюю версию не удаётся сохранить\"\n"
                    "fi\n"
                    "mv -f \"$ZEM_NEW\" \"$ZEM_PROG\" || not_installed \"выпуск не удаётся "
                    "поставить на место прежней версии\"\n"
                    "rm -rf \"$ZEM_TEMP\"\n"
                    "\n"
                    "# The new program has ZEM_WATCH seconds to show that it starts; the timer's\n"
                    "# signal ends the wait for it, which otherwise ends with the program.\n"
                    "started=\n"
                    "trap 'started=1' USR1\n"
                    "\"./$ZEM_PROG\" </dev/null >>\"$ZEM_LOG\" 2>&1 &\n"
                    "program=$!\n"
                    "(sleep \"$ZEM_WATCH\"; kill -USR1 $$) 2>/dev/null &\n"
                    "timer=$!\n"
                    "wait \"$program\"\n"
                    "status=$?\n"
                    "kill \"$timer\" 2>/dev/null\n"
                    "if [ -z \"$started\" ] && [ \"$status\" -ne 0 ]; then\n"
                    "    echo \"$ZEM_RELEASE\" >\"$ZEM_REFUSED\"\n"
                    "    take_back \"failed-start $ZEM_RELEASE $status\"\n"
                    "fi\n"
                    "rm -f \"$ZEM_OLD\" \"$ZEM_LOG\"\n")};
}
