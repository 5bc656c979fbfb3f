#include "UpdateScript.h"

UpdateScript WindowsUpdateScript()
{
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

UpdateScript PosixUpdateScript(qint64 runningPid)
{
    return {QStringLiteral("ZEM 19"), QStringLiteral("ZEM 19.sh"),
            QByteArrayLiteral("#!/bin/sh\n"
                              "# Puts the release downloaded into tempZEM in the place of ZEM 19\n"
                              "# once the running program has ended, and starts it.\n"
                              "cd \"$(dirname \"$0\")\" || exit 1\n"
                              "ZEM_PROG='ZEM 19'\n"
                              "ZEM_TEMP=tempZEM\n"
                              "ZEM_PID=") +
                QByteArray::number(runningPid) +
                QByteArrayLiteral("\n"
                                  "waited=0\n"
                                  "while kill -0 \"$ZEM_PID\" 2>/dev/null; do\n"
                                  "    [ \"$waited\" -lt 60 ] || exit 1\n"
                                  "    sleep 1\n"
                                  "    waited=$((waited + 1))\n"
                                  "done\n"
                                  "chmod a+x \"$ZEM_TEMP/$ZEM_PROG\" || exit 1\n"
                                  "mv -f \"$ZEM_TEMP/$ZEM_PROG\" \"$ZEM_PROG\" || exit 1\n"
                                  "rm -rf \"$ZEM_TEMP\"\n"
                                  "exec \"./$ZEM_PROG\"\n")};
}
