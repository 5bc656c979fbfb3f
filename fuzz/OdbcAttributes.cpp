#include "OdbcAttributes.h"

namespace {

// Reads a braced value whose opening brace is at `at`; on success `at` is past the closing one.
std::optional<QString> readBracedValue(const QString& text, qsizetype& at)
{
    QString value;
    for (++at; at < text.size(); ++at) {
        if (text[at] != u'}') {
            value += text[at];
            continue;
        }
        if (at + 1 < text.size() && text[at + 1] == u'}') {
            value += u'}';
            ++at;
            continue;
        }
        ++at;
        return value;
    }
    return std::nullopt;
}

// Reads the value that starts at `at`; on success `at` is at the ';' that ends it, or at the end.
std::optional<QString> readValue(const QString& text, qsizetype& at)
{
    if (at < text.size() && text[at] == u'{') {
        std::optional<QString> value = readBracedValue(text, at);
        if (at < text.size() && text[at] != u';')
            return std::nullopt;
        return value;
    }
    const qsizetype semicolon = text.indexOf(u';', at);
    const qsizetype end = semicolon < 0 ? text.size() : semicolon;
    const QString value = text.mid(at, end - at);
    at = end;
    return value;
}

} // namespace

std::optional<QList<OdbcAttribute>> readOdbcAttributes(const QString& text)
{
    QList<OdbcAttribute> attributes;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype equals = text.indexOf(u'=', at);
        const qsizetype semicolon = text.indexOf(u';', at);
        if (equals < 0 || (semicolon >= 0 && semicolon < equals))
            return std::nullopt;
        const QString keyword = text.mid(at, equals - at);
        at = equals + 1;
        std::optional<QString> value = readValue(text, at);
        if (!value)
            return std::nullopt;
        attributes.append({keyword, *value});
        ++at;
    }
    return attributes;
}
