#include "Property.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The text with every character outside printable ASCII written as \uXXXX, so that a report
// shows blanks, quotes and control characters as they are.
QString visible(const QString& text)
{
    QString result;
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F && c != u'\\')
            result += c;
        else
            result += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return u'"' + result + u'"';
}

QString mismatch(const QString& actual, const QString& expected)
{
    return QStringLiteral("expected %1\n  actual %2").arg(expected, actual);
}

} // namespace

void failProperty(const char* property, const QString& detail)
{
    std::fprintf(stderr, "\nProperty broken: %s\n", property);
    if (!detail.isEmpty())
        std::fprintf(stderr, "%s\n", detail.toUtf8().constData());
    std::abort();
}

void expectTrue(bool holds, const char* property)
{
    if (!holds)
        failProperty(property);
}

void expectEqual(const QString& actual, const QString& expected, const char* property)
{
    if (actual != expected)
        failProperty(property, mismatch(visible(actual), visible(expected)));
}

void expectEqual(const QByteArray& actual, const QByteArray& expected, const char* property)
{
    if (actual != expected)
        failProperty(property, mismatch(QString::fromLatin1(actual.toHex(' ')),
                                        QString::fromLatin1(expected.toHex(' '))));
}
