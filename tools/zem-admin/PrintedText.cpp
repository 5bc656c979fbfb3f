#include "PrintedText.h"

#include <QTextStream>

namespace {

bool isControl(char16_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool isDirectionMark(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

QString hex(char16_t c, int digits)
{
    return QString::number(c, 16).toUpper().rightJustified(digits, u'0');
}

} // namespace

QString printedText(const QString& stored)
{
    QString printed;
    printed.reserve(stored.size());
    for (const QChar ch : stored) {
        const char16_t c = ch.unicode();
        if (c == u'\\')
            printed += QLatin1String("\\\\");
        else if (c == u'\t')
            printed += QLatin1String("\\t");
        else if (c == u'\n')
            printed += QLatin1String("\\n");
        else if (c == u'\r')
            printed += QLatin1String("\\r");
        else if (isControl(c))
            printed += QLatin1String("\\x") + hex(c, 2);
        else if (isDirectionMark(c))
            printed += QLatin1String("\\u") + hex(c, 4);
        else
            printed += ch;
    }
    return printed;
}

void printLine(QTextStream& out, const QStringList& columns)
{
    bool first = true;
    for (const QString& column : columns) {
        if (!first)
            out << '\t';
        first = false;
        out << printedText(column);
    }
    out << '\n';
}
