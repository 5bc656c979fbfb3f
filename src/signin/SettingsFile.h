#pragma once

#include <QByteArray>
#include <QString>

// The bootstrap database login, read from the settings file beside the executable.
struct TFirstConnectInfo {
    QString UserId;
    QString Password;
    QString InitialCatalog;
    QString DataSource;
};

// Stored login text is each ANSI code lowered by this shift, modulo 256. The same shift
// scrambles the settings file and the per-user logins the server hands out.
constexpr unsigned char kScrambleShift = 5;

// Undoes the scrambling: each byte raised by kScrambleShift, wrapping past 255.
QByteArray ShiftUp(const QByteArray& scrambled);
// The same for text, taken through the ANSI code page.
QString ShiftUp(const QString& scrambled);
// Scrambles: each byte lowered by kScrambleShift, wrapping below 0.
QByteArray ShiftDown(const QByteArray& plain);

// Throws InputOutputError "File not found" when the file cannot be opened and
// "Read beyond end of file" when it is shorter than its fixed size.
TFirstConnectInfo ReadSettingsFile(const QString& path);

QString SettingsFilePath(const QString& programFolder);

// The file's bytes for the given values; throws Error when a value does not fit its slot.
QByteArray EncodeSettingsFile(const TFirstConnectInfo& info);
