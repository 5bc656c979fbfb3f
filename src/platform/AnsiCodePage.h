#pragma once

#include <QByteArray>
#include <QString>

// The workstation's ANSI code page, Windows-1251 (Cyrillic). Qt has no converter for it, so
// the mapping is our own table.

// Characters that have no byte in the code page become '?'.
QByteArray toAnsi(const QString& text);

// Total: every byte maps to a character; 0x98, unassigned in the code page, becomes U+0098.
QString fromAnsi(const QByteArray& bytes);
