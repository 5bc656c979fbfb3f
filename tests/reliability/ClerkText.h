#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Whether a message a clerk is shown is Russian but for the engine's words in brackets and the
// names quoted in «»: outside them only the product's, the engines' and the settings file's
// names may be in Latin letters.
inline bool onlyRussianOutsideTheEngineWords(const QString& message)
{
    QString outside = message;
    outside.remove(QRegularExpression(QStringLiteral("«[^»]*»")));
    // The engine's words in brackets, brackets of their own included.
    for (int depth = 0, start = -1, i = 0; i < outside.size(); ++i) {
        if (outside[i] == u'(' && depth++ == 0) {
            start = i;
        } else if (outside[i] == u')' && depth > 0 && --depth == 0) {
            outside.remove(start, i - start + 1);
            i = start - 1;
        }
    }
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]{2,}"));
    static const QStringList names = {QStringLiteral("ZEM"), QStringLiteral("Data"),
                                      QStringLiteral("PostgreSQL"), QStringLiteral("SQL"),
                                      QStringLiteral("Server")};
    for (auto m = latin.globalMatch(outside); m.hasNext();)
        if (!names.contains(m.next().captured()))
            return false;
    return true;
}

// Whether the engine's words stand in brackets in the message.
inline bool keepsInBrackets(const QString& message, const QString& engineWords)
{
    return message.contains(QRegularExpression(QStringLiteral("\\([^()]*") +
                                               QRegularExpression::escape(engineWords) +
                                               QStringLiteral("[^()]*\\)")));
}
