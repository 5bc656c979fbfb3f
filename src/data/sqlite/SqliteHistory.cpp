#include "SqliteHistory.h"

#include "data/Error.h"

#include <QRandomGenerator>
#include <QSysInfo>
#include <sqlite3.h>

namespace {

// Who and where the session is, and which of its transactions is running: the number grows
// whenever a transaction ends, committed or rolled back, so that the rows of one transaction
// share it and no two transactions of the session do.
struct SessionIdentity {
    QByteArray login;
    QByteArray host;
    QByteArray session;
    qint64 transaction = 1;

    QByteArray transactionId() const { return session + '-' + QByteArray::number(transaction); }
};

void resultText(sqlite3_context* ctx, const QByteArray& text)
{
    sqlite3_result_text(ctx, text.constData(), int(text.size()), SQLITE_TRANSIENT);
}

SessionIdentity& identityOf(sqlite3_context* ctx)
{
    return *static_cast<SessionIdentity*>(sqlite3_user_data(ctx));
}

bool hasColumn(sqlite3* db, const char* table, const char* column)
{
    return sqlite3_table_column_metadata(db, "main", table, column, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

void exec(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        throw DatabaseError(text);
    }
}

// Every column of the grade record, as a JSON object of the row named by `row`.
QByteArray rowAsJson(const char* row)
{
    QByteArray json = "json_object(";
    bool first = true;
    for (const char* c : kHistoryColumns) {
        if (!first)
            json += ", ";
        first = false;
        json += QByteArray("'") + c + "', " + row + ".[" + c + "]";
    }
    return json + ')';
}

} // namespace

void keepServerHistory(sqlite3* db, const QString& login)
{
    auto* identity = new SessionIdentity;
    identity->login = login.toUtf8();
    identity->host = QSysInfo::machineHostName().toUtf8();
    identity->session = QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    const auto ended = [](void* p) {
        ++static_cast<SessionIdentity*>(p)->transaction;
        return 0;
    };
    sqlite3_commit_hook(db, ended, identity);
    sqlite3_rollback_hook(
        db, [](void* p) { ++static_cast<SessionIdentity*>(p)->transaction; }, identity);
    // The first registration frees the identity with the connection.
    sqlite3_create_function_v2(
        db, "zem_login", 0, SQLITE_UTF8, identity,
        [](sqlite3_context* ctx, int, sqlite3_value**) { resultText(ctx, identityOf(ctx).login); },
        nullptr, nullptr, [](void* p) { delete static_cast<SessionIdentity*>(p); });
    sqlite3_create_function_v2(
        db, "zem_host", 0, SQLITE_UTF8, identity,
        [](sqlite3_context* ctx, int, sqlite3_value**) { resultText(ctx, identityOf(ctx).host); },
        nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(
        db, "zem_transaction", 0, SQLITE_UTF8, identity,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
            resultText(ctx, identityOf(ctx).transactionId());
        },
        nullptr, nullptr, nullptr);

    // A database made before the history keeps none; the functions above also serve the
    // session's check of a return's right (SqliteReturnRights.cpp).
    if (!hasColumn(db, "mark_mag_history", "db_transaction") ||
        !hasColumn(db, "ZEM_LOG", "db_transaction"))
        return;
    // The row's version is the engine's own bookkeeping: its change alone (the version
    // trigger of the schema) is no change of the grade record.
    const QByteArray onlyRecordChanges =
        hasColumn(db, "mark_mag", "zem_version") ? "WHEN NEW.zem_version IS OLD.zem_version " : "";
    const QByteArray history =
        "CREATE TEMP TRIGGER zem_mark_mag_history AFTER UPDATE ON main.mark_mag " +
        onlyRecordChanges +
        "BEGIN "
        "INSERT INTO mark_mag_history (id_mark_mag, old_values, new_values, db_login, host, "
        "changed_at, db_transaction) VALUES (OLD.id_mark_mag, " +
        rowAsJson("OLD") + ", " + rowAsJson("NEW") +
        ", zem_login(), zem_host(), datetime('now', 'localtime'), zem_transaction()); END";
    exec(db, history.constData());
    // The time too is the engine's, as the history's is: a clerk dates no audit row.
    exec(db, "CREATE TEMP TRIGGER zem_log_login AFTER INSERT ON main.ZEM_LOG BEGIN "
             "UPDATE ZEM_LOG SET db_login = zem_login(), db_transaction = zem_transaction(), "
             "log_time = datetime('now', 'localtime') WHERE id_log = NEW.id_log; END");
}
