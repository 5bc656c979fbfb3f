#pragma once

#include <QList>
#include <QString>
#include <QVariant>

struct sqlite3;

// A connection of the fuzz target's own to an embedded database file, beside the program's,
// as an administrator's tool opens one: no login and no rights. It sets up what an input
// needs and reads what the program wrote. Values travel as parameters ("?").
class AdminConnection {
public:
    explicit AdminConnection(const QString& path);
    ~AdminConnection();
    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    void run(const QString& sql, const QVariantList& parameters = {}) const;
    // Every row, each a list of its columns' values (null: an invalid QVariant, integers as
    // qint64, texts as QString).
    QList<QVariantList> rows(const QString& sql, const QVariantList& parameters = {}) const;
    QVariant scalar(const QString& sql, const QVariantList& parameters = {}) const;

private:
    sqlite3* db_ = nullptr;
};
