/*
 * Hashes the bytes from toAnsi(), not UTF-8, which differ for Cyrillic letters.
 */
#include "PasswordDigest.h"

#include "platform/AnsiCodePage.h"

#include <QCryptographicHash>

QString PasswordDigest(const QString& text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(toAnsi(text), QCryptographicHash::Md5).toHex().toUpper());
}
