/*
 * Reads a connection string from left to right with one index and fills a table of lower-cased
 * keys; each part runs up to its semicolon, and a quoted value may itself hold semicolons.
 */
#include "ConnectionParameters.h"

ConnectionParameters ConnectionParameters::parse(const QString& text)
{
    ConnectionParameters result;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        // In "abc;Key=1" the first semicolon is at 3 and the first equals sign at 7, so "abc" is
        // passed over and the next round starts at 4.
        const qsizetype eq = text.indexOf(u'=', i);
        const qsizetype semi = text.indexOf(u';', i);
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            // A part without "=" names no key; skip it.
            if (semi < 0)
                break;
            i = semi + 1;
            continue;
        }
        const QString key = text.mid(i, eq - i).trimmed().toLower();
        i = eq + 1;
        while (i < n && text[i] == u' ')
            ++i;
        QString value;
        if (i < n && (text[i] == u'"' || text[i] == u'\'')) {
            const QChar quote = text[i++];
            while (i < n) {
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
            // Whatever stands between the closing quote and the next semicolon is dropped; without
            // a closing quote the value runs to the end of the text.
            const qsizetype next = text.indexOf(u';', i);
            i = next < 0 ? n : next + 1;
        } else {
            const qsizetype next = text.indexOf(u';', i);
            const qsizetype end = next < 0 ? n : next;
            value = text.mid(i, end - i).trimmed();
            i = end + 1;
        }
        if (!key.isEmpty())
            result.values_.insert(key, value);
    }
    return result;
}
