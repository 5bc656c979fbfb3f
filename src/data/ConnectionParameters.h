#pragma once

#include <QHash>
#include <QString>

// The keys of an OLE DB style connection string ("Key=value;Key2=value2").
// Keys are case-insensitive; a value may be enclosed in double or single quotes, in which a
// doubled quote stands for one. A key given twice keeps its last value.
class ConnectionParameters {
public:
    static ConnectionParameters parse(const QString& connectionString);

    QString value(const QString& key) const { return values_.value(key.trimmed().toLower()); }
    bool contains(const QString& key) const { return values_.contains(key.trimmed().toLower()); }

    QString dataSource() const { return value(QStringLiteral("Data Source")); }
    QString initialCatalog() const { return value(QStringLiteral("Initial Catalog")); }
    QString userId() const { return value(QStringLiteral("User ID")); }
    QString password() const { return value(QStringLiteral("Password")); }

private:
    QHash<QString, QString> values_;
};
