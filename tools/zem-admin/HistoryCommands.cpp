#include "HistoryCommands.h"

#include "AdminDatabase.h"
#include "AuditCheck.h"
#include "CommandLine.h"
#include "NamedColumns.h"
#include "PostgresOptions.h"
#include "PrintedText.h"
#include "data/Connection.h"

#include <QDate>
#include <QHash>
#include <QRegularExpression>
#include <QTextStream>
#include <algorithm>
#include <functional>
#include <memory>
#include <sqlite3.h>

namespace {

const QString kUnaudited = QStringLiteral("unaudited");
const QString kSince = QStringLiteral("since");

// The rows of one of the tool's own queries, each as its columns' texts.
QList<QStringList> rowsOf(AdminDatabase& db, const QString& sql, const QVariantList& values)
{
    sqlite3_stmt* stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(db.handle(), utf8.constData(), int(utf8.size()), &stmt, nullptr) !=
        SQLITE_OK)
        throw DatabaseError(sqliteFailure(db.handle()));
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
    const QString failure = sqliteFailure(db.handle());
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        throw DatabaseError(failure);
    return rows;
}

const QString kNoHistory = QStringLiteral(
    "База данных не хранит историю изменений оценок: её создали до появления истории.");
const QString kNoSignIns =
    QStringLiteral("База данных не ведёт учёт входов: её создали до появления этого учёта.");

// The names that a grade record's ids stand for, by the record's column and the id's text:
// the mark's p31, the teacher's t_fio, the form's p109.
using Names = QHash<QString, QHash<QString, QString>>;

QString valueText(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("NULL");
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 15);
    return value.toString();
}

// A value with the name it stands for beside it, "4 (хорошо)", where the column has names
// and the id is known.
QString namedValueText(const QString& field, const QJsonValue& value, const Names& names)
{
    const QString text = valueText(value);
    const auto column = names.constFind(field);
    if (column == names.constEnd())
        return text;
    const auto name = column->constFind(text);
    return name == column->constEnd() ? text : QStringLiteral("%1 (%2)").arg(text, *name);
}

QString changeText(const QList<FieldChange>& fields, const Names& names)
{
    QStringList changed;
    for (const FieldChange& field : fields)
        changed << QStringLiteral("%1: %2 -> %3")
                       .arg(field.field, namedValueText(field.field, field.before, names),
                            namedValueText(field.field, field.after, names));
    return changed.isEmpty() ? QStringLiteral("(ни один столбец не изменён)")
                             : changed.join(QLatin1String("; "));
}

// "column: old -> new" for every column that differs between two row versions.
QString changes(const QString& oldRow, const QString& newRow, const Names& names)
{
    return changeText(AuditCheck::fieldChanges(oldRow, newRow), names);
}

QString textOf(const QVariant& value)
{
    return value.isNull() ? QString() : value.toString();
}

qint64 sheetNumber(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool fits = false;
    const qint64 number = text.toLongLong(&fits);
    if (!digits.match(text).hasMatch() || !fits)
        throw UsageError(QStringLiteral("SHEET должен быть целым числом: %1").arg(text));
    return number;
}

// What the history commands read, from whichever database keeps it. Each row is texts.
class HistorySource {
public:
    virtual ~HistorySource() = default;
    // A grade record's row versions and audit sentences, in the order they happened; within
    // one second the engine's row versions before the desk's sentences: time, "server" or
    // "desk", who, then the versions before and after (JSON) or the sentence.
    virtual QList<QStringList> story(qint64 sheet) = 0;
    // The row versions of the grade records and the audit sentences about them from the day
    // `since` on (a YYYY-MM-DD day, or empty for all), and those of the same record and
    // transaction as one of them, whenever they were written. Each in the order written.
    virtual QList<ServerChange> serverChanges(const QString& since) = 0;
    virtual QList<AuditSentence> auditSentences(const QString& since) = 0;
    // The sign-in attempts, oldest first: time, login, outcome, address, the address the
    // server saw where the database keeps it, computer, program.
    virtual QList<QStringList> signIns(const QVariant& login, const QString& since) = 0;
    // The names of the marks, teachers and forms.
    virtual Names names() = 0;
};

// Names from rows of (column, id, name).
Names namesOf(const QList<QStringList>& rows)
{
    Names names;
    for (const QStringList& row : rows)
        names[row[0]].insert(row[1], row[2]);
    return names;
}

// One query for every named column's reference table: column, id as text, name.
QString namesQuery(const char* idAsText)
{
    QStringList parts;
    for (const NamedColumn& c : kNamedColumns)
        parts << QStringLiteral("SELECT '%1', %2, %3 FROM %4")
                     .arg(QLatin1String(c.column),
                          QString::fromLatin1(idAsText).arg(QLatin1String(c.key)),
                          QLatin1String(c.name), QLatin1String(c.table));
    return parts.join(QLatin1String(" UNION ALL "));
}

// The grade records and transactions that the rows from the day ?1 on belong to, as a common
// table k (r: record, t: transaction).
const char* const kTransactionsSince =
    "WITH k (r, t) AS (SELECT id_mark_mag, db_transaction FROM mark_mag_history "
    "WHERE ?1 IS NULL OR changed_at >= ?1 "
    "UNION SELECT row_id, db_transaction FROM ZEM_LOG WHERE \"table\" = 'mark_mag' AND "
    "db_transaction IS NOT NULL AND (?1 IS NULL OR log_time >= ?1)) ";

// The embedded database file, opened directly.
class EmbeddedHistory : public HistorySource {
public:
    explicit EmbeddedHistory(const QString& path)
        : db_(path, AdminDatabase::Opening::ExistingFile)
    {
    }

    QList<QStringList> story(qint64 sheet) override
    {
        requireTable("mark_mag_history", kNoHistory);
        return rowsOf(
            db_,
            QStringLiteral(
                "SELECT changed_at, 'server', db_login || '@' || coalesce(host, ''), old_values, "
                "new_values, db_transaction, 0 AS kind, id_history FROM mark_mag_history "
                "WHERE id_mark_mag = ?1 "
                "UNION ALL "
                "SELECT log_time, 'desk', coalesce(ZEM_User, '') || '@' || coalesce(comp, '') || "
                "' (' || coalesce(db_login, '?') || ')', descr, NULL, db_transaction, 1, id_log "
                "FROM ZEM_LOG WHERE [table] = 'mark_mag' AND row_id = ?1 "
                "ORDER BY 1, 7, 8"),
            {sheet});
    }

    QList<ServerChange> serverChanges(const QString& since) override
    {
        requireTable("mark_mag_history", kNoHistory);
        QList<ServerChange> changes;
        for (const QVariantList& r :
             db_.rows(QString::fromLatin1(kTransactionsSince) +
                          QStringLiteral("SELECT h.changed_at, h.id_mark_mag, h.db_transaction, "
                                         "h.db_login || '@' || coalesce(h.host, ''), h.old_values, "
                                         "h.new_values FROM mark_mag_history h WHERE ?1 IS NULL OR "
                                         "h.changed_at >= ?1 OR EXISTS (SELECT 1 FROM k WHERE "
                                         "k.r = h.id_mark_mag AND k.t = h.db_transaction) "
                                         "ORDER BY h.changed_at, h.id_history"),
                      {sinceParameter(since)}))
            changes.append({textOf(r[0]), r[1].toLongLong(), textOf(r[2]), textOf(r[3]),
                            textOf(r[4]), textOf(r[5])});
        return changes;
    }

    QList<AuditSentence> auditSentences(const QString& since) override
    {
        requireTable("mark_mag_history", kNoHistory);
        QList<AuditSentence> sentences;
        for (const QVariantList& r :
             db_.rows(QString::fromLatin1(kTransactionsSince) +
                          QStringLiteral(
                              "SELECT l.log_time, l.row_id, l.db_transaction, coalesce(l.ZEM_User, "
                              "'') || '@' || coalesce(l.comp, '') || ' (' || coalesce(l.db_login, "
                              "'?') || ')', l.descr FROM ZEM_LOG l WHERE l.[table] = 'mark_mag' "
                              "AND (?1 IS NULL OR l.log_time >= ?1 OR EXISTS (SELECT 1 FROM k "
                              "WHERE k.r = l.row_id AND k.t = l.db_transaction)) "
                              "ORDER BY l.log_time, l.id_log"),
                      {sinceParameter(since)}))
            sentences.append(
                {textOf(r[0]), r[1].toLongLong(), textOf(r[2]), textOf(r[3]), textOf(r[4])});
        return sentences;
    }

    QList<QStringList> signIns(const QVariant& login, const QString& since) override
    {
        requireTable("ZEM_SIGNIN", kNoSignIns);
        const QString seen = hasColumn("ZEM_SIGNIN", "seen_address")
                                 ? QStringLiteral("coalesce(seen_address, ''), ")
                                 : QString();
        return rowsOf(db_,
                      QStringLiteral("SELECT signed_at, login, outcome, coalesce(address, ''), "
                                     "%1coalesce(computer, ''), coalesce(program, '') FROM "
                                     "ZEM_SIGNIN WHERE (?1 IS NULL OR login = ?1) AND (?2 IS "
                                     "NULL OR signed_at >= ?2) ORDER BY signed_at, id_signin")
                          .arg(seen),
                      {login, sinceParameter(since)});
    }

    Names names() override { return namesOf(rowsOf(db_, namesQuery("CAST(%1 AS TEXT)"), {})); }

private:
    static QVariant sinceParameter(const QString& since)
    {
        return since.isEmpty() ? QVariant() : QVariant(since);
    }

    void requireTable(const char* table, const QString& missing)
    {
        if (db_.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                                      "AND name = ?"),
                       {QString::fromLatin1(table)})
                .toInt() == 0)
            throw Error(missing);
    }

    bool hasColumn(const char* table, const char* column)
    {
        return db_.scalar(QStringLiteral("SELECT count(*) FROM pragma_table_info(?) WHERE "
                                         "name = ?"),
                          {QString::fromLatin1(table), QString::fromLatin1(column)})
                   .toInt() > 0;
    }

    AdminDatabase db_;
};

// kTransactionsSince in PostgreSQL's words, with the day as s.since, the statement's first
// parameter.
const char* const kServerTransactionsSince =
    "WITH s (since) AS (SELECT CAST(? AS date)), "
    "k (r, t) AS (SELECT id_mark_mag, db_transaction FROM mark_mag_history, s "
    "WHERE s.since IS NULL OR changed_at >= s.since "
    "UNION SELECT row_id, db_transaction FROM zem_log, s WHERE \"table\" = 'mark_mag' AND "
    "db_transaction IS NOT NULL AND (s.since IS NULL OR log_time >= s.since)) ";

// A PostgreSQL database, reached as its owner. The times are written as the embedded file
// keeps them, to the second.
class PostgresHistory : public HistorySource {
public:
    explicit PostgresHistory(const PostgresTarget& target)
    {
        c_.setConnectionString(target.connectionString());
        c_.open();
    }

    QList<QStringList> story(qint64 sheet) override
    {
        requireTable("mark_mag_history", kNoHistory);
        return rows("SELECT to_char(changed_at, 'YYYY-MM-DD HH24:MI:SS'), 'server', db_login || "
                    "'@' || coalesce(host, ''), old_values::text, new_values::text, changed_at "
                    "AS happened, 0 AS kind, id_history AS n FROM mark_mag_history "
                    "WHERE id_mark_mag = ? "
                    "UNION ALL "
                    "SELECT to_char(log_time, 'YYYY-MM-DD HH24:MI:SS'), 'desk', "
                    "coalesce(zem_user, '') || '@' || coalesce(comp, '') || ' (' || "
                    "coalesce(db_login, '?') || ')', descr, NULL, log_time, 1, id_log "
                    "FROM zem_log WHERE \"table\" = 'mark_mag' AND row_id = ? "
                    "ORDER BY 6, 7, 8",
                    {Parameter::integer(sheet), Parameter::integer(sheet)});
    }

    QList<ServerChange> serverChanges(const QString& since) override
    {
        requireTable("mark_mag_history", kNoHistory);
        Result result = c_.run(
            QString::fromLatin1(kServerTransactionsSince) +
                QStringLiteral(
                    "SELECT to_char(h.changed_at, 'YYYY-MM-DD HH24:MI:SS'), h.id_mark_mag, "
                    "h.db_transaction, h.db_login || '@' || coalesce(h.host, ''), "
                    "h.old_values::text, h.new_values::text FROM mark_mag_history h, s "
                    "WHERE s.since IS NULL OR h.changed_at >= s.since OR EXISTS (SELECT 1 FROM "
                    "k WHERE k.r = h.id_mark_mag AND k.t = h.db_transaction) "
                    "ORDER BY h.changed_at, h.id_history"),
            {day(since)});
        QList<ServerChange> changes;
        while (result.next())
            changes.append({textOf(result.value(0)), result.value(1).toLongLong(),
                            textOf(result.value(2)), textOf(result.value(3)),
                            textOf(result.value(4)), textOf(result.value(5))});
        return changes;
    }

    QList<AuditSentence> auditSentences(const QString& since) override
    {
        requireTable("mark_mag_history", kNoHistory);
        Result result = c_.run(
            QString::fromLatin1(kServerTransactionsSince) +
                QStringLiteral(
                    "SELECT to_char(l.log_time, 'YYYY-MM-DD HH24:MI:SS'), l.row_id, "
                    "l.db_transaction, coalesce(l.zem_user, '') || '@' || coalesce(l.comp, '') "
                    "|| ' (' || coalesce(l.db_login, '?') || ')', l.descr FROM zem_log l, s "
                    "WHERE l.\"table\" = 'mark_mag' AND (s.since IS NULL OR l.log_time >= "
                    "s.since OR EXISTS (SELECT 1 FROM k WHERE k.r = l.row_id AND "
                    "k.t = l.db_transaction)) ORDER BY l.log_time, l.id_log"),
            {day(since)});
        QList<AuditSentence> sentences;
        while (result.next())
            sentences.append({textOf(result.value(0)), result.value(1).toLongLong(),
                              textOf(result.value(2)), textOf(result.value(3)),
                              textOf(result.value(4))});
        return sentences;
    }

    QList<QStringList> signIns(const QVariant& login, const QString& since) override
    {
        requireTable("zem_signin", kNoSignIns);
        const Parameter who =
            login.isNull() ? Parameter::null(FieldType::Text) : Parameter::text(login.toString());
        const QString seen = hasColumn("zem_signin", "seen_address")
                                 ? QStringLiteral("coalesce(seen_address, ''), ")
                                 : QString();
        return rows(QStringLiteral("SELECT to_char(signed_at, 'YYYY-MM-DD HH24:MI:SS'), login, "
                                   "outcome, coalesce(address, ''), %1coalesce(computer, ''), "
                                   "coalesce(program, '') FROM zem_signin WHERE (CAST(? AS "
                                   "text) IS NULL OR login = ?) AND (CAST(? AS date) IS NULL OR "
                                   "signed_at >= CAST(? AS date)) ORDER BY signed_at, id_signin")
                        .arg(seen),
                    {who, who, day(since), day(since)});
    }

    Names names() override { return namesOf(rows(namesQuery("CAST(%1 AS text)"), {})); }

private:
    static Parameter day(const QString& since)
    {
        return since.isEmpty() ? Parameter::null(FieldType::Text) : Parameter::text(since);
    }

    void requireTable(const char* table, const QString& missing)
    {
        Result found = c_.run(QStringLiteral("SELECT to_regclass(?) IS NOT NULL"),
                              {Parameter::text(QString::fromLatin1(table))});
        if (!found.next() || found.value(0).toLongLong() == 0)
            throw Error(missing);
    }

    bool hasColumn(const char* table, const char* column)
    {
        Result found = c_.run(QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid "
                                             "= to_regclass(?) AND attname = ? AND attnum > 0 "
                                             "AND NOT attisdropped"),
                              {Parameter::text(QString::fromLatin1(table)),
                               Parameter::text(QString::fromLatin1(column))});
        return found.next() && found.value(0).toLongLong() > 0;
    }

    QList<QStringList> rows(const QString& sql, const QList<Parameter>& values)
    {
        Result result = c_.run(sql, values);
        QList<QStringList> all;
        while (result.next()) {
            QStringList row;
            for (int i = 0; i < result.columnCount(); ++i)
                row << result.value(i).toString();
            all << row;
        }
        return all;
    }

    Connection c_;
};

int storyOf(HistorySource& source, qint64 sheet)
{
    const QList<QStringList> story = source.story(sheet);
    const Names names = source.names();
    QTextStream out(stdout);
    for (const QStringList& r : story) {
        const QString what = r[1] == u"server" ? changes(r[3], r[4], names) : r[3];
        printLine(out, {r[0], r[1], r[2], what});
    }
    return 0;
}

// The changes that no audit sentence of their transaction describes, with the fields left
// undescribed, and the sentences that describe no change of theirs: time, grade record,
// "server" or "desk", who, what. In the order they happened, within one second the server's
// before the desk's.
int unaudited(HistorySource& source, const QString& since)
{
    const AuditCheck check(source.serverChanges(since), source.auditSentences(since));
    const Names names = source.names();
    QList<QStringList> lines;
    for (const UndescribedChange& left : check.undescribedChanges())
        lines.append({left.change.time, QString::number(left.change.record),
                      QStringLiteral("server"), left.change.who, changeText(left.fields, names)});
    for (const AuditSentence& sentence : check.sentencesWithoutChange())
        lines.append({sentence.time, QString::number(sentence.record), QStringLiteral("desk"),
                      sentence.who, sentence.text});
    std::stable_sort(lines.begin(), lines.end(), [](const QStringList& a, const QStringList& b) {
        return a[0] != b[0] ? a[0] < b[0] : a[2] > b[2];
    });
    QTextStream out(stdout);
    for (const QStringList& line : lines)
        // The rows of the same transactions before the day came only to be matched.
        if (since.isEmpty() || line[0] >= since)
            printLine(out, line);
    return 0;
}

QString sinceValue(const QCommandLineParser& parser)
{
    const QString since = optionalValue(parser, kSince);
    if (parser.isSet(kSince) && !QDate::fromString(since, Qt::ISODate).isValid())
        throw UsageError(QStringLiteral("--since принимает дату в виде YYYY-MM-DD: %1").arg(since));
    return since;
}

// Where a command finds its database: the positional arguments that name it and the options,
// and how it is opened once the arguments are read.
struct HistoryDatabase {
    QStringList positional;
    std::function<void(QCommandLineParser&)> addOptions;
    std::function<std::unique_ptr<HistorySource>(const QCommandLineParser&, const QStringList&)>
        open;
};

const HistoryDatabase& embeddedFile()
{
    static const HistoryDatabase file{
        {QStringLiteral("DB")},
        [](QCommandLineParser&) {},
        [](const QCommandLineParser&, const QStringList& positional) {
            return std::unique_ptr<HistorySource>(
                std::make_unique<EmbeddedHistory>(positional.first()));
        }};
    return file;
}

const HistoryDatabase& postgresDatabase()
{
    static const HistoryDatabase database{
        {}, addPostgresOptions, [](const QCommandLineParser& parser, const QStringList&) {
            return std::unique_ptr<HistorySource>(
                std::make_unique<PostgresHistory>(postgresTarget(parser)));
        }};
    return database;
}

int history(const QStringList& arguments, const HistoryDatabase& database)
{
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(kUnaudited));
    parser.addOption(QCommandLineOption(kSince, QString(), QStringLiteral("DATE")));
    database.addOptions(parser);
    parseArguments(parser, arguments);
    if (parser.isSet(kUnaudited)) {
        const QStringList positional = exactPositionals(parser, database.positional);
        const QString since = sinceValue(parser);
        return unaudited(*database.open(parser, positional), since);
    }
    if (parser.isSet(kSince))
        throw UsageError(QStringLiteral("--since задаётся только вместе с --unaudited"));
    const QStringList positional =
        exactPositionals(parser, database.positional + QStringList{QStringLiteral("SHEET")});
    const qint64 sheet = sheetNumber(positional.last());
    return storyOf(*database.open(parser, positional), sheet);
}

// Every sign-in attempt that GET_USER answered, oldest first.
int signIns(const QStringList& arguments, const HistoryDatabase& database)
{
    const QString kLogin = QStringLiteral("login");
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(kLogin, QString(), QStringLiteral("LOGIN")));
    parser.addOption(QCommandLineOption(kSince, QString(), QStringLiteral("DATE")));
    database.addOptions(parser);
    parseArguments(parser, arguments);
    const QStringList positional = exactPositionals(parser, database.positional);
    const QString login = optionalValue(parser, kLogin);
    const QString since = sinceValue(parser);
    const std::unique_ptr<HistorySource> source = database.open(parser, positional);
    QTextStream out(stdout);
    for (const QStringList& r :
         source->signIns(parser.isSet(kLogin) ? QVariant(login) : QVariant(), since))
        printLine(out, r);
    return 0;
}

} // namespace

QList<Command> historyCommands()
{
    const QString onPostgres = QStringLiteral("--server pg:HOST[:PORT] --database DB --user DBA ");
    const QString password = QStringLiteral("   (пароль DBA — в PGPASSWORD)");
    return {
        {{QStringLiteral("history")},
         QStringLiteral("DB SHEET | DB --unaudited [--since DATE]"),
         [](const QStringList& arguments) { return history(arguments, embeddedFile()); }},
        {{QStringLiteral("signins")},
         QStringLiteral("DB [--login LOGIN] [--since DATE]"),
         [](const QStringList& arguments) { return signIns(arguments, embeddedFile()); }},
        {{QStringLiteral("postgresql"), QStringLiteral("history")},
         onPostgres + QStringLiteral("SHEET | ... --unaudited [--since DATE]") + password,
         [](const QStringList& arguments) { return history(arguments, postgresDatabase()); }},
        {{QStringLiteral("postgresql"), QStringLiteral("signins")},
         onPostgres + QStringLiteral("[--login LOGIN] [--since DATE]") + password,
         [](const QStringList& arguments) { return signIns(arguments, postgresDatabase()); }},
    };
}
