#pragma once

#include <QString>

// The MD5 digest of a text's bytes in the ANSI code page, as 32 upper-case hexadecimal digits:
// what the client sends to the server in place of a password.
QString PasswordDigest(const QString& text);
