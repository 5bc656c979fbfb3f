#pragma once

#include <QString>
#include <QStringList>

// Texts longer than their column's declared VARCHAR length in a database file, as
// "table.column". SQLite stores longer texts without a word; SQL Server and the client's
// fields would not.
QStringList textsTooLong(const QString& databasePath);
