#pragma once

#include <QByteArray>
#include <QString>

// The verdict of a fuzz target on one input. A property that does not hold prints what was
// expected and what came, and aborts, so that libFuzzer reports the run and keeps the input.

[[noreturn]] void failProperty(const char* property, const QString& detail = {});
void expectTrue(bool holds, const char* property);
void expectEqual(const QString& actual, const QString& expected, const char* property);
void expectEqual(const QByteArray& actual, const QByteArray& expected, const char* property);
