#pragma once

#include <QString>
#include <QStringList>

// One run of the built zem-admin, as an administrator or a script runs it.
struct ZemAdminRun {
    int exitCode; // -1 when the tool did not end normally
    QString out;
    QString err;
};

// Runs the tool with the arguments, in the working folder when one is given.
ZemAdminRun zemAdmin(const QStringList& arguments, const QString& workingFolder = QString());
