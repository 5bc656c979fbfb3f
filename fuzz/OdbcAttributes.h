#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <utility>

// One attribute of an ODBC connection string: its keyword and its value.
using OdbcAttribute = std::pair<QString, QString>;

// The attributes of an ODBC connection string, in order, read as a driver manager reads
// them: "keyword=value" separated by ';', a value either bare (up to the next ';') or enclosed
// in braces, in which "}}" stands for '}' and after which only ';' or the end may follow.
// No value when the string does not keep to that form.
std::optional<QList<OdbcAttribute>> readOdbcAttributes(const QString& text);
