#include "AdminConnection.h"

#include <sqlite3.h>
#include <stdexcept>

namespace {

[[noreturn]] void fail(sqlite3* db, const QString& sql)
{
    throw std::runtime_error((sql + ": " + QString::fromUtf8(sqlite3_errmsg(db))).toStdString());
}

class Statement {
public:
    Statement(sqlite3* db, const QString& sql, const QVariantList& parameters)
        : db_(db)
        , sql_(sql)
    {
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt_, nullptr) != SQLITE_OK)
            fail(db, sql);
        for (int i = 0; i < parameters.size(); ++i)
            bind(i + 1, parameters[i]);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool next()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            fail(db_, sql_);
        return rc == SQLITE_ROW;
    }

    QVariantList row() const
    {
        QVariantList values;
        for (int c = 0; c < sqlite3_column_count(stmt_); ++c) {
            switch (sqlite3_column_type(stmt_, c)) {
            case SQLITE_INTEGER:
                values << QVariant::fromValue<qint64>(sqlite3_column_int64(stmt_, c));
                break;
            case SQLITE_FLOAT:
                values << sqlite3_column_double(stmt_, c);
                break;
            case SQLITE_NULL:
                values << QVariant();
                break;
            default:
                values << QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c)),
                    sqlite3_column_bytes(stmt_, c));
            }
        }
        return values;
    }

private:
    void bind(int index, const QVariant& value)
    {
        if (value.isNull()) {
            sqlite3_bind_null(stmt_, index);
        } else if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong) {
            sqlite3_bind_int64(stmt_, index, value.toLongLong());
        } else {
            const QByteArray text = value.toString().toUtf8();
            sqlite3_bind_text(stmt_, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        }
    }

    sqlite3* db_;
    QString sql_;
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace

AdminConnection::AdminConnection(const QString& path)
{
    if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        const QString error = path + ": " + QString::fromUtf8(sqlite3_errmsg(db_));
        sqlite3_close_v2(db_);
        throw std::runtime_error(error.toStdString());
    }
    sqlite3_busy_timeout(db_, 5000);
}

AdminConnection::~AdminConnection()
{
    sqlite3_close_v2(db_);
}

void AdminConnection::run(const QString& sql, const QVariantList& parameters) const
{
    Statement statement(db_, sql, parameters);
    while (statement.next()) {
    }
}

QList<QVariantList> AdminConnection::rows(const QString& sql, const QVariantList& parameters) const
{
    Statement statement(db_, sql, parameters);
    QList<QVariantList> all;
    while (statement.next())
        all << statement.row();
    return all;
}

QVariant AdminConnection::scalar(const QString& sql, const QVariantList& parameters) const
{
    return rows(sql, parameters).value(0).value(0);
}
