/*
 * Replaces "\r\n" pairs before lone "\r", so that no pair breaks twice.
 */
#include "MessageLabel.h"

void MessageLabel::setMessage(const QString& message)
{
    message_ = message;
    QString shown = message;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    setText(shown);
}
