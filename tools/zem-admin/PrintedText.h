#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

// Stored texts as the tool prints them: whatever a client wrote into a login, an audit
// sentence or a computer's name, it cannot start a line, split a column or turn a line's
// characters around on the administrator's terminal. Control characters (U+0000 to U+001F,
// U+007F to U+009F) are written as \t, \n, \r or \x1B, the marks that change the direction
// of text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \u202E, a
// backslash as \\; every other character as it is.
QString printedText(const QString& stored);

// One line of tab-separated columns, each column's text printed as above.
void printLine(QTextStream& out, const QStringList& columns);
