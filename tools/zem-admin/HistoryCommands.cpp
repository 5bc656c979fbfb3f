#include "HistoryCommands.h"

#include "AdminDatabase.h"
#include "CommandLine.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextStream>
#include <sqlite3.h>

namespace {

const QString kUnaudited = QStringLiteral("unaudited");
const QString kSince = QStringLiteral("since");

// The rows of one of the tool's own queries, each as its columns' texts.
QList<QStringList> rowsOf(AdminDatabase& db, const char* sql, const QVariantList& values)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db.handle())));
    for (int i = 0; i < values.size(); ++i) {
        const QByteArray text = values[i].toString().toUtf8();
        if (values[i].isNull())
            sqlite3_bind_null(stmt, i + 1);
        else
            sqlite3_bind_text(stmt, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    QList<QStringList> rows;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QStringList row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c)
            row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
        rows << row;
    }
    const QString failure = QString::fromUtf8(sqlite3_errmsg(db.handle()));
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        throw DatabaseError(failure);
    return rows;
}

void requireHistory(AdminDatabase& db)
{
    if (db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                 "name = 'mark_mag_history'"))
            .toInt() == 0)
        throw Error(QStringLiteral("the database keeps no history of grade changes: it was made "
                                   "before the history existed"));
}

QString valueText(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("NULL");
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 15);
    return value.toString();
}

// "column: old -> new" for every column that differs between two row versions.
QString changes(const QString& oldRow, const QString& newRow)
{
    const QJsonObject before = QJsonDocument::fromJson(oldRow.toUtf8()).object();
    const QJsonObject after = QJsonDocument::fromJson(newRow.toUtf8()).object();
    QStringList changed;
    for (auto it = after.begin(); it != after.end(); ++it)
        if (before.value(it.key()) != it.value())
            changed << QStringLiteral("%1: %2 -> %3")
                           .arg(it.key(), valueText(before.value(it.key())), valueText(*it));
    return changed.isEmpty() ? QStringLiteral("(no column changed)")
                             : changed.join(QLatin1String("; "));
}

qint64 sheetNumber(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool fits = false;
    const qint64 number = text.toLongLong(&fits);
    if (!digits.match(text).hasMatch() || !fits)
        throw UsageError(QStringLiteral("SHEET must be a whole number: %1").arg(text));
    return number;
}

// Both stories of one grade record, in the order they happened; within one second the
// engine's row versions before the desk's sentences.
int storyOf(AdminDatabase& db, qint64 sheet)
{
    const QList<QStringList> rows =
        rowsOf(db,
               "SELECT changed_at, 'server', db_login || '@' || coalesce(host, ''), old_values, "
               "new_values, db_transaction, 0 AS kind, id_history FROM mark_mag_history "
               "WHERE id_mark_mag = ?1 "
               "UNION ALL "
               "SELECT log_time, 'desk', coalesce(ZEM_User, '') || '@' || coalesce(comp, '') || "
               "' (' || coalesce(db_login, '?') || ')', descr, NULL, db_transaction, 1, id_log "
               "FROM ZEM_LOG WHERE [table] = 'mark_mag' AND row_id = ?1 "
               "ORDER BY 1, 7, 8",
               {sheet});
    QTextStream out(stdout);
    for (const QStringList& r : rows) {
        const QString what = r[1] == u"server" ? changes(r[3], r[4]) : r[3];
        out << r[0] << '\t' << r[1] << '\t' << r[2] << '\t' << what << '\n';
    }
    return 0;
}

// The changes the engine saw in transactions that wrote no audit row of theirs: edits made
// outside the desk.
int unaudited(AdminDatabase& db, const QString& since)
{
    const QList<QStringList> rows =
        rowsOf(db,
               "SELECT h.changed_at, h.id_mark_mag, h.db_login || '@' || coalesce(h.host, ''), "
               "h.old_values, h.new_values FROM mark_mag_history h "
               "WHERE (?1 IS NULL OR h.changed_at >= ?1) AND NOT EXISTS (SELECT 1 FROM ZEM_LOG l "
               "WHERE l.[table] = 'mark_mag' AND l.row_id = h.id_mark_mag AND "
               "l.db_transaction = h.db_transaction) "
               "ORDER BY h.changed_at, h.id_history",
               {since.isEmpty() ? QVariant() : QVariant(since)});
    QTextStream out(stdout);
    for (const QStringList& r : rows)
        out << r[0] << '\t' << r[1] << '\t' << r[2] << '\t' << changes(r[3], r[4]) << '\n';
    return 0;
}

int history(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(kUnaudited));
    parser.addOption(QCommandLineOption(kSince, QString(), QStringLiteral("DATE")));
    parseArguments(parser, arguments);
    if (parser.isSet(kUnaudited)) {
        const QString database = exactPositionals(parser, {QStringLiteral("DB")}).first();
        const QString since = optionalValue(parser, kSince);
        if (parser.isSet(kSince) && !QDate::fromString(since, Qt::ISODate).isValid())
            throw UsageError(QStringLiteral("--since takes a date as YYYY-MM-DD: %1").arg(since));
        AdminDatabase db(database, AdminDatabase::Opening::ExistingFile);
        requireHistory(db);
        return unaudited(db, since);
    }
    if (parser.isSet(kSince))
        throw UsageError(QStringLiteral("--since goes with --unaudited"));
    const QStringList positional =
        exactPositionals(parser, {QStringLiteral("DB"), QStringLiteral("SHEET")});
    const qint64 sheet = sheetNumber(positional[1]);
    AdminDatabase db(positional[0], AdminDatabase::Opening::ExistingFile);
    requireHistory(db);
    return storyOf(db, sheet);
}

// Every sign-in attempt that GET_USER answered, oldest first.
int signIns(const QStringList& arguments)
{
    const QString kLogin = QStringLiteral("login");
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(kLogin, QString(), QStringLiteral("LOGIN")));
    parser.addOption(QCommandLineOption(kSince, QString(), QStringLiteral("DATE")));
    parseArguments(parser, arguments);
    const QString database = exactPositionals(parser, {QStringLiteral("DB")}).first();
    const QString login = optionalValue(parser, kLogin);
    const QString since = optionalValue(parser, kSince);
    if (parser.isSet(kSince) && !QDate::fromString(since, Qt::ISODate).isValid())
        throw UsageError(QStringLiteral("--since takes a date as YYYY-MM-DD: %1").arg(since));
    AdminDatabase db(database, AdminDatabase::Opening::ExistingFile);
    if (db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                 "name = 'ZEM_SIGNIN'"))
            .toInt() == 0)
        throw Error(QStringLiteral("the database keeps no record of sign-ins: it was made before "
                                   "the record existed"));
    const QList<QStringList> rows =
        rowsOf(db,
               "SELECT signed_at, login, outcome, coalesce(address, ''), coalesce(computer, ''), "
               "coalesce(program, '') FROM ZEM_SIGNIN WHERE (?1 IS NULL OR login = ?1) AND "
               "(?2 IS NULL OR signed_at >= ?2) ORDER BY signed_at, id_signin",
               {parser.isSet(kLogin) ? QVariant(login) : QVariant(),
                since.isEmpty() ? QVariant() : QVariant(since)});
    QTextStream out(stdout);
    for (const QStringList& r : rows)
        out << r.join(u'\t') << '\n';
    return 0;
}

} // namespace

QList<Command> historyCommands()
{
    return {
        {{QStringLiteral("history")},
         QStringLiteral("DB SHEET | DB --unaudited [--since DATE]"),
         history},
        {{QStringLiteral("signins")}, QStringLiteral("DB [--login LOGIN] [--since DATE]"), signIns},
    };
}
