#include "PostgresEngine.h"

#include "PostgresClient.h"
#include "data/Error.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <deque>
#include <libpq-fe.h>
#include <optional>
#include <vector>

#ifndef ZEM_POSTGRESQL_SSLMODE
#define ZEM_POSTGRESQL_SSLMODE "verify-full"
#endif

namespace {

// Type ids of PostgreSQL's built-in types (pg_type.oid), as the catalog fixes them.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114,
              kTimestampTz = 1184, kNumeric = 1700;
// An untyped parameter: the server takes the type its place in the statement asks for, as
// SQL Server converts a text implicitly.
constexpr Oid kUnknown = 0;

const QString kLockTimeoutText = QStringLiteral(
    "Данные заняты другим рабочим местом дольше %1 с, и этот шаг не выполнен. Повторите его "
    "через минуту; если занято и дальше, выясните, какое рабочее место их держит (%2).");
const QString kStatementTimeoutText = QStringLiteral(
    "Сервер базы данных не ответил за %1 с, и этот шаг не выполнен. Повторите его позже; если "
    "сервер молчит и дальше, сообщите администратору (%2).");
const QString kBadAddressText = QStringLiteral(
    "Имя сервера PostgreSQL «%1» записано не по форме pg:СЕРВЕР или pg:СЕРВЕР:ПОРТ. Исправьте "
    "имя сервера и запишите файл настроек заново.");
const QString kZeroCharacterText = QStringLiteral(
    "В %1 подключения к PostgreSQL есть нулевой знак, который передать нельзя. Задайте %1 без "
    "него и запишите файл настроек заново.");
const QString kNoTextText = QStringLiteral("Сервер PostgreSQL сообщил об ошибке без текста.");
const QString kAbortedTransactionText = QStringLiteral(
    "Команда этого шага не выполнена, и сервер PostgreSQL отменил весь шаг: ничего из него не "
    "записано. Повторите шаг; если ошибка повторится, обратитесь к администратору.");
const QString kOutOfMemoryText =
    QStringLiteral("Не хватило памяти для ответа сервера PostgreSQL. Закройте лишние программы "
                   "и повторите шаг.");

// What the sign-in tells when PostgreSQL cannot be signed in to; libpq's own words follow in
// brackets.
const QString kServerUnreachableText = QStringLiteral(
    "Сервер PostgreSQL «%1» сейчас недоступен с этого рабочего места (%2). Проверьте, что "
    "сервер работает и сеть до него в порядке, и повторите попытку; если не выходит, обратитесь "
    "к администратору.");
const QString kUntrustedServerText = QStringLiteral(
    "Сервер PostgreSQL «%1» не прошёл проверку шифрованного подключения: его сертификату это "
    "рабочее место не доверяет (%2). Обратитесь к администратору: сертификат сервера нужно "
    "сделать доверенным на этом рабочем месте.");
const QString kLoginRefusedText = QStringLiteral(
    "Сервер PostgreSQL «%1» не принял логин подключения или его пароль: логин не заведён, "
    "заблокирован, или пароль сменился (%2). Обратитесь к администратору.");
const QString kNoDatabaseText = QStringLiteral(
    "На сервере PostgreSQL «%1» нет базы данных «%2», или этому логину она недоступна (%3). "
    "Проверьте имя базы данных в файле настроек; если оно верно, обратитесь к администратору.");

// libpq's text of a failed sign-in on one line.
QString oneLine(const QString& text)
{
    return text.simplified();
}

// The failure of a sign-in told as the clerk can act on it. libpq gives no code for why a
// connection failed: the server's SQLSTATE is not kept, so its texts are read.
DatabaseError signInFailureOf(const QString& engineText, const QString& server,
                              const QString& database)
{
    const QString text = oneLine(engineText);
    static const QRegularExpression untrusted(
        QStringLiteral("certificate|sslmode|SSL error|does not match host name|"
                       "root certificate"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression refusedLogin(
        QStringLiteral("password authentication failed|no password supplied|"
                       "no pg_hba\\.conf entry|role \"[^\"]*\" does not exist"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression noDatabase(
        QStringLiteral("database \"[^\"]*\" does not exist|permission denied for database"),
        QRegularExpression::CaseInsensitiveOption);
    if (text.contains(noDatabase))
        return DatabaseError(kNoDatabaseText.arg(server, database, text));
    if (text.contains(refusedLogin))
        return DatabaseError(kLoginRefusedText.arg(server, text));
    if (text.contains(untrusted))
        return DatabaseError(kUntrustedServerText.arg(server, text));
    return DatabaseError(kServerUnreachableText.arg(server, text));
}

QString lowerQuoted(const QString& name)
{
    QString escaped = name.toLower();
    escaped.replace(u'"', QLatin1String("\"\""));
    return u'"' + escaped + u'"';
}

struct Failure {
    QString state;
    QString message;
};

bool isLinkFailure(const QString& state)
{
    // Class 08 is a broken connection; 57P01 to 57P03 a server that shut down, ended this
    // backend (pg_terminate_backend) or is not taking connections yet.
    return state.startsWith(QLatin1String("08")) || state == u"57P01" || state == u"57P02" ||
           state == u"57P03";
}

DatabaseError errorOf(const Failure& f)
{
    QString text = f.message.isEmpty() ? kNoTextText : f.message;
    if (f.state == u"55P03")
        text = kLockTimeoutText.arg(PostgresEngine::kLockTimeoutMs / 1000).arg(text);
    else if (f.state == u"57014")
        text = kStatementTimeoutText.arg(kStatementTimeoutSeconds).arg(text);
    return DatabaseError(text, f.state == u"23505" ? DatabaseError::Cause::DuplicateKey
                                                   : DatabaseError::Cause::Other);
}

FieldType fieldTypeOf(Oid type)
{
    switch (type) {
    case kBool:
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
        return FieldType::Integer;
    case kFloat4:
    case kFloat8:
    case kNumeric:
        return FieldType::Float;
    case kTimestamp:
    case kTimestampTz:
        return FieldType::DateTime;
    case kDate:
        return FieldType::Date;
    default:
        return FieldType::Text;
    }
}

// "2026-03-02 10:30:00.123456" as DateStyle ISO writes it; the time zone of a timestamptz
// is dropped with the fraction beyond milliseconds.
QDateTime dateTimeFromText(const QByteArray& text)
{
    const QDate date = QDate::fromString(QString::fromLatin1(text.left(10)), Qt::ISODate);
    if (!date.isValid())
        return {};
    if (text.size() < 19)
        return date.startOfDay();
    const QTime seconds = QTime::fromString(QString::fromLatin1(text.mid(11, 8)), Qt::ISODate);
    int msec = 0;
    if (text.size() > 20 && text[19] == '.') {
        QByteArray fraction = text.mid(20, 3);
        while (fraction.size() < 3)
            fraction.append('0');
        bool digits = false;
        msec = fraction.toInt(&digits);
        if (!digits)
            msec = 0;
    }
    return QDateTime(date, seconds.addMSecs(msec));
}

QVariant valueFromText(const char* data, int length, Oid type)
{
    const QByteArray text = QByteArray::fromRawData(data, length);
    switch (type) {
    case kBool:
        return QVariant::fromValue<qint64>(text == "t" ? 1 : 0);
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
        return QVariant::fromValue<qint64>(text.toLongLong());
    case kFloat4:
    case kFloat8:
    case kNumeric:
        return QString::fromLatin1(text).toDouble();
    case kTimestamp:
    case kTimestampTz:
        if (QDateTime dt = dateTimeFromText(text); dt.isValid())
            return dt;
        return {};
    case kDate:
        if (QDate d = QDate::fromString(QString::fromLatin1(text), Qt::ISODate); d.isValid())
            return d;
        return {};
    case kBytea: {
        size_t size = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &size);
        if (!bytes)
            throw DatabaseError(kOutOfMemoryText);
        QByteArray value(reinterpret_cast<const char*>(bytes), qsizetype(size));
        PQfreemem(bytes);
        return value;
    }
    default:
        return QString::fromUtf8(text);
    }
}

// A parameter as libpq sends it: its type and its value as text, or null.
struct BoundParameter {
    Oid type = kUnknown;
    QByteArray text;
    bool null = false;
};

BoundParameter bound(const Parameter& parameter)
{
    const QVariant v = normalizedValue(parameter.value, parameter.type);
    BoundParameter b;
    b.null = v.isNull() || !v.isValid();
    switch (parameter.type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement: {
        const qint64 n = b.null ? 0 : v.toLongLong();
        // integer where it fits, so that a call finds a function declared with integer.
        b.type = n >= INT32_MIN && n <= INT32_MAX ? kInt4 : kInt8;
        b.text = QByteArray::number(n);
        break;
    }
    case FieldType::Float:
        b.type = kFloat8;
        b.text = QByteArray::number(b.null ? 0.0 : v.toDouble(), 'g', 17);
        break;
    case FieldType::DateTime:
        b.type = kTimestamp;
        if (!b.null)
            b.text = v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1();
        break;
    case FieldType::Date:
        b.type = kDate;
        if (!b.null)
            b.text = v.toDateTime().date().toString(Qt::ISODate).toLatin1();
        break;
    case FieldType::Text:
        b.type = kUnknown;
        if (!b.null)
            b.text = v.toString().toUtf8();
        break;
    }
    return b;
}

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

ResultHandle noResult()
{
    return ResultHandle(nullptr, &PQclear);
}

// The parameters of one statement as libpq takes them: types, and texts or null.
class BoundParameters {
public:
    explicit BoundParameters(const QList<Parameter>& parameters)
    {
        values_.reserve(size_t(parameters.size()));
        for (const Parameter& p : parameters)
            values_.push_back(bound(p));
        for (const BoundParameter& b : values_) {
            types_.push_back(b.type);
            texts_.push_back(b.null ? nullptr : b.text.constData());
        }
    }
    int count() const { return int(values_.size()); }
    const Oid* types() const { return types_.data(); }
    const char* const* texts() const { return texts_.data(); }

private:
    std::vector<BoundParameter> values_;
    std::vector<Oid> types_;
    std::vector<const char*> texts_;
};

// Adds the rows of one result to another of the same columns; false when memory ran out.
bool appendRows(PGresult* into, const PGresult* from)
{
    for (int t = 0; t < PQntuples(from); ++t) {
        const int row = PQntuples(into);
        for (int f = 0; f < PQnfields(from); ++f) {
            const bool null = PQgetisnull(from, t, f);
            if (!PQsetvalue(into, row, f, null ? nullptr : PQgetvalue(from, t, f),
                            null ? -1 : PQgetlength(from, t, f)))
                return false;
        }
    }
    return true;
}

// The rest of a statement's rows that arrive one by one, gathered into one result after
// `first`; the statement's failure instead, when it fails on the way; null when memory ran
// out.
ResultHandle gatheredRows(PGconn* conn, ResultHandle first)
{
    ResultHandle rows(PQcopyResult(first.get(), PG_COPYRES_ATTRS), &PQclear);
    bool full = !rows || !appendRows(rows.get(), first.get());
    for (;;) {
        ResultHandle r(PQgetResult(conn), &PQclear);
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_SINGLE_TUPLE) {
            full = full || !appendRows(rows.get(), r.get());
            continue;
        }
        if (status != PGRES_TUPLES_OK)
            return r;
        return full ? noResult() : std::move(rows);
    }
}

// A statement whose rows are still arriving on the connection.
class LiveRows {
public:
    virtual ~LiveRows() = default;
    // Reads the rest of the rows into memory, so that the connection is free for another
    // statement; a failure among them is kept for the reader.
    virtual void holdRest() = 0;
};

// Whether a statement only reads (a SELECT): one whose rest the server may be told to drop
// once its reader has had enough, since nothing it did is lost with it.
bool isRead(const QString& sql)
{
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        if (sql[i].isSpace() || sql[i] == u'(') {
            ++i;
        } else if (sql.mid(i, 2) == QLatin1String("--")) {
            i = sql.indexOf(u'\n', i);
            if (i < 0)
                return false;
        } else if (sql.mid(i, 2) == QLatin1String("/*")) {
            i = sql.indexOf(QLatin1String("*/"), i + 2);
            if (i < 0)
                return false;
            i += 2;
        } else {
            break;
        }
    }
    constexpr qsizetype kLength = 6;
    if (sql.mid(i, kLength).compare(QLatin1String("select"), Qt::CaseInsensitive) != 0)
        return false;
    return i + kLength >= n || !(sql[i + kLength].isLetterOrNumber() || sql[i + kLength] == u'_' ||
                                 sql[i + kLength] == u'$');
}

// The identity and serial columns of every table of the database, asked once a session.
const QString kIdentitiesStatement = QStringLiteral(
    "SELECT c.oid, a.attnum, a.attname FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN (pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid "
    "AND d.adnum = a.attnum) ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND "
    "(a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', "
    "false)) WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%'");

} // namespace

class PostgresEngine::Session {
public:
    ~Session()
    {
        if (cancel)
            PQfreeCancel(cancel);
        if (conn)
            PQfinish(conn);
    }

    // Frees the connection for the next statement: the rows of one still arriving are held
    // for their reader. A failure in rows that a reader dropped inside the transaction is
    // raised now, before the transaction goes on without them.
    void settle()
    {
        if (streaming)
            streaming->holdRest();
        if (abandonedFailure) {
            const DatabaseError failure = *abandonedFailure;
            abandonedFailure.reset();
            throw failure;
        }
    }

    // Runs one statement, its result read whole; throws with the server's text.
    ResultHandle execute(const QString& sql, const QList<Parameter>& parameters)
    {
        settle();
        const BoundParameters bound(parameters);
        const QByteArray statement = sql.toUtf8();
        ResultHandle result(PQexecParams(conn, statement.constData(), bound.count(), bound.types(),
                                         bound.texts(), nullptr, nullptr, 0),
                            &PQclear);
        check(result.get());
        rowsReceived += PQntuples(result.get());
        return result;
    }

    ResultHandle executeBatch(const QString& sql)
    {
        settle();
        ResultHandle result(PQexec(conn, sql.toUtf8().constData()), &PQclear);
        check(result.get());
        return result;
    }

    // Sends one statement whose rows are then read one by one as they arrive (libpq's
    // single-row mode); throws when it cannot be sent.
    void send(const QString& sql, const QList<Parameter>& parameters)
    {
        settle();
        const BoundParameters bound(parameters);
        const QByteArray statement = sql.toUtf8();
        if (PQsendQueryParams(conn, statement.constData(), bound.count(), bound.types(),
                              bound.texts(), nullptr, nullptr, 0) != 1)
            throw *failureOf(nullptr);
        // Refused only when no statement is under way, which the send just started.
        PQsetSingleRowMode(conn);
    }

    void check(const PGresult* result)
    {
        if (std::optional<DatabaseError> failure = failureOf(result))
            throw *failure;
    }

    // The failure that a result reports; none for a result that succeeded.
    std::optional<DatabaseError> failureOf(const PGresult* result)
    {
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_SINGLE_TUPLE || status == PGRES_EMPTY_QUERY)
            return std::nullopt;
        Failure f;
        if (result) {
            f.state = QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE));
            f.message = QString::fromUtf8(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
        }
        if (f.message.isEmpty())
            f.message = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
        linkFailed |= isLinkFailure(f.state) || PQstatus(conn) != CONNECTION_OK;
        return errorOf(f);
    }

    // What one statement of a pipeline came to: its result, or its failure.
    struct Answer {
        ResultHandle result{nullptr, &PQclear};
        std::optional<DatabaseError> failure;
    };

    // Statements sent in one pipeline, answered in one round trip, in order, each result
    // whole. A statement after a failed one is not run and fails alike; a broken link is
    // raised at once.
    std::vector<Answer> pipeline(const QList<std::pair<QString, QList<Parameter>>>& statements)
    {
        settle();
        if (PQenterPipelineMode(conn) != 1)
            throw *failureOf(nullptr);
        std::vector<Answer> answers;
        bool sent = true;
        for (const auto& [sql, parameters] : statements) {
            const BoundParameters bound(parameters);
            const QByteArray statement = sql.toUtf8();
            sent =
                sent && PQsendQueryParams(conn, statement.constData(), bound.count(), bound.types(),
                                          bound.texts(), nullptr, nullptr, 0) == 1;
        }
        sent = sent && PQpipelineSync(conn) == 1;
        std::optional<DatabaseError> first;
        for (qsizetype i = 0; sent && i < statements.size(); ++i) {
            Answer answer;
            answer.result.reset(PQgetResult(conn));
            if (!answer.result)
                break;
            // libpq 15 keeps the single-row mode of the session's last read for the first
            // statement of the next pipeline: its rows then come one by one.
            if (PQresultStatus(answer.result.get()) == PGRES_SINGLE_TUPLE)
                answer.result = gatheredRows(conn, std::move(answer.result));
            // Each statement's results end with a null.
            while (PGresult* more = PQgetResult(conn))
                PQclear(more);
            if (!answer.result)
                answer.failure = DatabaseError(kOutOfMemoryText);
            else if (PQresultStatus(answer.result.get()) == PGRES_PIPELINE_ABORTED)
                answer.failure = first;
            else
                answer.failure = failureOf(answer.result.get());
            if (answer.failure && !first)
                first = answer.failure;
            rowsReceived += PQntuples(answer.result.get());
            answers.push_back(std::move(answer));
        }
        // The synchronisation point that ends the pipeline.
        if (sent)
            while (PGresult* r = PQgetResult(conn)) {
                const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
                PQclear(r);
                if (synced)
                    break;
            }
        PQexitPipelineMode(conn);
        if (!sent || answers.size() != size_t(statements.size()) || linkFailed) {
            linkFailed |= PQstatus(conn) != CONNECTION_OK;
            throw first ? *first : *failureOf(nullptr);
        }
        return answers;
    }

    // Keeps the identity columns of the database's tables that kIdentitiesStatement read.
    void keepIdentities(const PGresult* r)
    {
        for (int row = 0; row < PQntuples(r); ++row) {
            QList<std::pair<int, QString>>& columns =
                tableIdentities[Oid(QByteArray(PQgetvalue(r, row, 0)).toULongLong())];
            if (!PQgetisnull(r, row, 1))
                columns.append({QByteArray(PQgetvalue(r, row, 1)).toInt(),
                                QString::fromUtf8(PQgetvalue(r, row, 2))});
        }
    }

    // Whether a column of a table takes its value from an identity or a sequence; the column
    // by its number, or by its name where the number is not known (the row of a function).
    bool isIdentityColumn(Oid table, int number, const QString& name)
    {
        if (auto it = tableIdentities.constFind(table); it != tableIdentities.constEnd())
            return std::any_of(it->begin(), it->end(), [&](const std::pair<int, QString>& c) {
                return number > 0 ? c.first == number : c.second == name;
            });
        // A table made since the session opened.
        if (number <= 0)
            number = columnNumber(table, name);
        return number > 0 && isIdentity(table, number);
    }

    bool isIdentity(Oid table, int column)
    {
        const quint64 key = (quint64(table) << 16) | quint64(column & 0xffff);
        if (auto it = identities.constFind(key); it != identities.constEnd())
            return *it;
        ResultHandle r = execute(
            QStringLiteral(
                "SELECT a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE "
                "'nextval(%', false) FROM pg_attribute a LEFT JOIN pg_attrdef d ON "
                "d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = $1 AND "
                "a.attnum = $2"),
            {Parameter::integer(qint64(table)), Parameter::integer(column)});
        const bool identity = PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
        identities.insert(key, identity);
        return identity;
    }

    // What the server's routine of this name is: a set-returning function's table, or a
    // procedure and the number of its output parameters.
    struct Routine {
        // The table whose rows a set-returning function hands back; 0 for any other.
        Oid table = 0;
        bool procedure = false;
        int outputs = 0;
    };
    Routine routineOf(const QString& function)
    {
        if (auto it = routines.constFind(function); it != routines.constEnd())
            return *it;
        ResultHandle r = execute(
            QStringLiteral("SELECT t.typrelid, p.prokind = 'p', (SELECT count(*) FROM "
                           "unnest(p.proargmodes) AS m WHERE m = 'o') FROM pg_proc p JOIN "
                           "pg_type t ON t.oid = p.prorettype WHERE p.oid = to_regproc($1)"),
            {Parameter::text(function)});
        Routine routine;
        if (PQntuples(r.get()) == 1) {
            routine.table = Oid(QByteArray(PQgetvalue(r.get(), 0, 0)).toULongLong());
            routine.procedure = PQgetvalue(r.get(), 0, 1)[0] == 't';
            routine.outputs = QByteArray(PQgetvalue(r.get(), 0, 2)).toInt();
        }
        routines.insert(function, routine);
        return routine;
    }

    // The call of a routine with its parameters by position: a function's rows, or a
    // procedure's output parameters as its one row. A procedure may commit inside (GET_USER
    // does): CALL is sent alone, outside any transaction block.
    QString callStatement(const QString& function, const Routine& routine, qsizetype parameters)
    {
        QStringList marks;
        for (qsizetype i = 1; i <= parameters; ++i)
            marks << QStringLiteral("$%1").arg(i);
        if (!routine.procedure)
            return QStringLiteral("SELECT * FROM %1(%2)")
                .arg(function, marks.join(QLatin1String(", ")));
        for (int i = 0; i < routine.outputs; ++i)
            marks << QStringLiteral("NULL");
        return QStringLiteral("CALL %1(%2)").arg(function, marks.join(QLatin1String(", ")));
    }

    // The number of a table's column by name; 0 when it has none of that name.
    int columnNumber(Oid table, const QString& name)
    {
        const QString key = QString::number(table) + u'.' + name;
        if (auto it = columnNumbers.constFind(key); it != columnNumbers.constEnd())
            return *it;
        ResultHandle r =
            execute(QStringLiteral("SELECT attnum FROM pg_attribute WHERE attrelid = $1 AND "
                                   "attname = $2 AND attnum > 0 AND NOT attisdropped"),
                    {Parameter::integer(qint64(table)), Parameter::text(name)});
        const int number =
            PQntuples(r.get()) == 1 ? QByteArray(PQgetvalue(r.get(), 0, 0)).toInt() : 0;
        columnNumbers.insert(key, number);
        return number;
    }

    PGconn* conn = nullptr;
    // What tells the server to drop the rest of a statement (a cancel request).
    PGcancel* cancel = nullptr;
    // A failure named the link to the server as broken.
    bool linkFailed = false;
    // The statement whose rows are still arriving; none when the connection is free.
    LiveRows* streaming = nullptr;
    // The failure met in the rows that a reader dropped inside a transaction.
    std::optional<DatabaseError> abandonedFailure;
    qint64 rowsReceived = 0;
    // The identity columns of every table there was when the session opened, by table.
    QHash<Oid, QList<std::pair<int, QString>>> tableIdentities;
    QHash<quint64, bool> identities;
    QHash<QString, Routine> routines;
    QHash<QString, int> columnNumbers;
};

namespace {

// The rows of one statement, read forward: a result held whole, or a statement whose rows
// arrive one by one as the cursor moves (libpq's single-row mode), so that a reader who
// wants the first rows of a large result does not wait for, nor hold, the rest.
class PostgresCursor : public Cursor, private LiveRows {
public:
    using Session = PostgresEngine::Session;
    // Rows of a dropped read that are read and dropped before the server is told to drop the
    // rest: a cancel costs the server a process of its own (about a millisecond), more than
    // a few hundred rows cost the link.
    static constexpr int kRowsBeforeCancel = 1000;

    // A result read whole.
    PostgresCursor(std::shared_ptr<Session> session, ResultHandle result, Oid resultTable)
        : session_(std::move(session))
    {
        const PGresult* r = result.get();
        keepRowsAffected(result.get());
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            return;
        held_.push_back(std::move(result));
        describe(r, resultTable);
    }

    // The statement just sent on the session, read as the cursor moves. `cancellable`: a read
    // outside a transaction, whose rest the server is told to drop when the cursor goes
    // first. Throws the statement's failure when it fails before its first row.
    PostgresCursor(std::shared_ptr<Session> session, Oid resultTable, bool cancellable,
                   bool inTransaction)
        : session_(std::move(session))
        , streaming_(true)
        , cancellable_(cancellable)
        , inTransaction_(inTransaction)
    {
        session_->streaming = this;
        try {
            ResultHandle first = pull();
            if (!first)
                throw *std::exchange(failure_, std::nullopt);
            const PGresult* r = first.get();
            const ExecStatusType status = PQresultStatus(r);
            if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK)
                return;
            held_.push_back(std::move(first));
            describe(r, resultTable);
        } catch (...) {
            if (streaming_)
                abandon();
            throw;
        }
    }

    ~PostgresCursor() override
    {
        if (streaming_)
            abandon();
    }

    PostgresCursor(const PostgresCursor&) = delete;
    PostgresCursor& operator=(const PostgresCursor&) = delete;

    const QList<Column>& columns() const override { return columns_; }

    qint64 rowsAffected() const override
    {
        // Told with the statement's end.
        const_cast<PostgresCursor*>(this)->holdRest();
        return rowsAffected_;
    }

    bool next() override
    {
        if (chunk_ && row_ + 1 < PQntuples(chunk_.get())) {
            ++row_;
            return true;
        }
        chunk_.reset();
        row_ = -1;
        for (;;) {
            ResultHandle r = noResult();
            if (!held_.empty()) {
                r = std::move(held_.front());
                held_.pop_front();
            } else if (streaming_) {
                r = pull();
            }
            if (!r)
                break;
            if (PQntuples(r.get()) > 0) {
                chunk_ = std::move(r);
                row_ = 0;
                return true;
            }
        }
        // A failure after the rows before it is raised where the reader reaches it.
        if (failure_)
            throw *std::exchange(failure_, std::nullopt);
        return false;
    }

    QVariant value(int column) const override
    {
        if (!chunk_ || column < 0 || column >= columns_.size() ||
            PQgetisnull(chunk_.get(), row_, column))
            return {};
        return valueFromText(PQgetvalue(chunk_.get(), row_, column),
                             PQgetlength(chunk_.get(), row_, column), types_[size_t(column)]);
    }

private:
    void describe(const PGresult* r, Oid resultTable)
    {
        for (int c = 0; c < PQnfields(r); ++c) {
            const Oid type = PQftype(r, c);
            Column column{QString::fromUtf8(PQfname(r, c)), fieldTypeOf(type), 0, false};
            const int modifier = PQfmod(r, c);
            if ((type == kVarchar || type == kBpchar) && modifier >= 4)
                column.size = modifier - 4;
            columns_.append(column);
            types_.push_back(type);
        }
        // The catalog may have to be asked, which holds the rest of the rows first.
        for (int c = 0; c < columns_.size(); ++c) {
            if (columns_[c].type != FieldType::Integer)
                continue;
            Oid table = PQftable(r, c);
            int number = PQftablecol(r, c);
            if (table == InvalidOid && resultTable != InvalidOid) {
                table = resultTable;
                number = 0;
            }
            if (table != InvalidOid && session_->isIdentityColumn(table, number, columns_[c].name))
                columns_[c].type = FieldType::AutoIncrement;
        }
    }

    void keepRowsAffected(PGresult* r)
    {
        const char* changed = PQcmdTuples(r);
        if (changed && *changed)
            rowsAffected_ = QByteArray(changed).toLongLong();
    }

    // The next answer of the statement; null at its end, or at its failure, which failure_
    // then holds. The connection is free again once the statement has ended.
    ResultHandle pull()
    {
        PGconn* conn = session_->conn;
        ResultHandle r(PQgetResult(conn), &PQclear);
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_SINGLE_TUPLE) {
            ++session_->rowsReceived;
            return r;
        }
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY)
            keepRowsAffected(r.get());
        else
            failure_ = session_->failureOf(r.get());
        if (r)
            while (PGresult* more = PQgetResult(conn))
                PQclear(more);
        endStream();
        return failure_ ? noResult() : std::move(r);
    }

    void holdRest() override
    {
        ResultHandle rows = noResult();
        bool full = false;
        while (streaming_) {
            ResultHandle r = pull();
            if (!r || full || PQntuples(r.get()) == 0)
                continue;
            // One result for all of them: a row's own result costs a block of its own.
            if (!rows)
                rows.reset(PQcopyResult(r.get(), PG_COPYRES_ATTRS));
            full = !rows || !appendRows(rows.get(), r.get());
        }
        if (rows)
            held_.push_back(std::move(rows));
        if (full)
            failure_ = DatabaseError(kOutOfMemoryText);
    }

    // The reader has had enough: what has arrived is dropped, and up to kRowsBeforeCancel rows
    // more; when the statement is still under way, the server is told to drop the rest of a
    // read outside a transaction, and whatever still arrives is dropped unread. Inside a
    // transaction the statement runs to its end, so that the transaction goes on; a failure there
    // is raised by the session's next statement.
    void abandon() noexcept
    {
        try {
            PGconn* conn = session_->conn;
            // A statement whose end has arrived already, or is near, needs no cancel.
            bool ended = false;
            if (PQconsumeInput(conn) == 1)
                while (!ended && !PQisBusy(conn)) {
                    PGresult* r = PQgetResult(conn);
                    ended = !r;
                    if (r)
                        drop(r, false);
                }
            for (int rows = 0; !ended && rows < kRowsBeforeCancel; ++rows) {
                PGresult* r = PQgetResult(conn);
                ended = !r;
                if (r)
                    drop(r, false);
            }
            if (!ended) {
                char why[256];
                const bool cancelled = cancellable_ && session_->cancel &&
                                       PQcancel(session_->cancel, why, int(sizeof why)) == 1;
                while (PGresult* r = PQgetResult(conn))
                    drop(r, cancelled);
            }
        } catch (...) {
            // Only memory can fail here; the connection is drained either way.
        }
        endStream();
    }

    // One answer of a dropped statement.
    void drop(PGresult* r, bool cancelled)
    {
        const ResultHandle answer(r, &PQclear);
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_SINGLE_TUPLE) {
            ++session_->rowsReceived;
        } else if (status == PGRES_FATAL_ERROR) {
            // The cancelled statement's own end is no failure.
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            const bool ours = cancelled && state && qstrcmp(state, "57014") == 0;
            std::optional<DatabaseError> failure = ours ? std::nullopt : session_->failureOf(r);
            if (failure && inTransaction_ && !session_->abandonedFailure)
                session_->abandonedFailure = failure;
        }
    }

    void endStream()
    {
        streaming_ = false;
        if (session_->streaming == this)
            session_->streaming = nullptr;
    }

    std::shared_ptr<Session> session_;
    QList<Column> columns_;
    std::vector<Oid> types_;
    // The answer that holds the current row, and the answers read but not reached yet.
    ResultHandle chunk_{nullptr, &PQclear};
    int row_ = -1;
    std::deque<ResultHandle> held_;
    // The statement's failure after the rows held, raised when the reader reaches it.
    std::optional<DatabaseError> failure_;
    bool streaming_ = false;
    bool cancellable_ = false;
    bool inTransaction_ = false;
    qint64 rowsAffected_ = -1;
};

// Sends a statement on the session, its rows read as the cursor moves. `read`: a statement
// that only reads.
Result streamed(const std::shared_ptr<PostgresEngine::Session>& session, const QString& sql,
                const QList<Parameter>& parameters, Oid resultTable, bool read)
{
    session->settle();
    const bool inTransaction = PQtransactionStatus(session->conn) != PQTRANS_IDLE;
    session->send(sql, parameters);
    return Result(std::make_unique<PostgresCursor>(session, resultTable, read && !inTransaction,
                                                   inTransaction));
}

} // namespace

bool PostgresEngine::isDataSource(const QString& dataSource)
{
    return dataSource.trimmed().startsWith(QLatin1String(kDataSourcePrefix), Qt::CaseInsensitive);
}

PostgresAddress postgresAddress(const QString& dataSource)
{
    QString rest =
        dataSource.trimmed().mid(qsizetype(sizeof PostgresEngine::kDataSourcePrefix) - 1);
    PostgresAddress address;
    QString port;
    if (rest.startsWith(u'[')) {
        // An IPv6 address in brackets, which holds colons of its own.
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            return {};
        address.host = rest.mid(1, close - 1);
        rest = rest.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return {};
        port = rest.mid(1);
    } else {
        const qsizetype colon = rest.indexOf(u':');
        address.host = colon < 0 ? rest : rest.left(colon);
        port = colon < 0 ? QString() : rest.mid(colon + 1);
    }
    if (port.isEmpty() && !rest.endsWith(u':')) {
        address.port = PostgresEngine::kDefaultPort;
    } else {
        bool number = false;
        const int value = port.toInt(&number);
        address.port = number && value > 0 && value < 65536 && !port.startsWith(u'+') ? value : 0;
    }
    return address;
}

QString PostgresEngine::refusalOfValues(const ConnectionParameters& parameters)
{
    const PostgresAddress address = postgresAddress(parameters.dataSource());
    if (address.host.isEmpty() || address.port == 0 || address.host.contains(u',') ||
        address.host.contains(u' '))
        return kBadAddressText.arg(parameters.dataSource());
    const struct {
        QString value;
        const char* what; // in the prepositional case, as the message needs it
    } values[] = {
        {parameters.initialCatalog(), "имени базы данных"},
        {parameters.userId(), "логине"},
        {parameters.password(), "пароле"},
    };
    for (const auto& v : values)
        if (v.value.contains(QChar(0)))
            return kZeroCharacterText.arg(QString::fromUtf8(v.what));
    return {};
}

QString PostgresEngine::sslMode()
{
    return QStringLiteral(ZEM_POSTGRESQL_SSLMODE);
}

PostgresEngine::PostgresEngine() = default;
PostgresEngine::~PostgresEngine() = default;

void PostgresEngine::open(const ConnectionParameters& parameters, const QString&)
{
    if (const QString refusal = refusalOfValues(parameters); !refusal.isEmpty())
        throw DatabaseError(refusal);
    requirePostgresClient();
    const PostgresAddress address = postgresAddress(parameters.dataSource());
    const QByteArray host = address.host.toUtf8();
    const QByteArray port = QByteArray::number(address.port);
    const QByteArray database = parameters.initialCatalog().toUtf8();
    const QByteArray user = parameters.userId().toUtf8();
    const QByteArray password = parameters.password().toUtf8();
    const QByteArray sslmode = sslMode().toUtf8();
    const QByteArray timeout = QByteArray::number(kConnectTimeoutSeconds);
    // Each value goes as a value of its own key (no connection-string expansion), so that no
    // value can add or change a setting.
    const char* keys[] = {"host",
                          "port",
                          "dbname",
                          "user",
                          "password",
                          "sslmode",
                          "connect_timeout",
                          "client_encoding",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          nullptr};
    const char* values[] = {host.constData(),
                            port.constData(),
                            database.constData(),
                            user.constData(),
                            password.constData(),
                            sslmode.constData(),
                            timeout.constData(),
                            "UTF8",
                            "ZEM 19",
                            "1",
                            "30",
                            "10",
                            "3",
                            nullptr};
    auto session = std::make_shared<Session>();
    session->conn = PQconnectdbParams(keys, values, 0);
    if (!session->conn)
        throw DatabaseError(kOutOfMemoryText);
    if (PQstatus(session->conn) != CONNECTION_OK)
        throw signInFailureOf(QString::fromUtf8(PQerrorMessage(session->conn)),
                              parameters.dataSource(), parameters.initialCatalog());
    session->cancel = PQgetCancel(session->conn);
    // The session reads date texts month first, as SQL Server does, until the sign-in asks
    // for day first; it writes them in ISO form, which the client reads. The tables' identity
    // columns come with the settings, so that no read asks the catalog while its rows arrive.
    ResultHandle identities = session->executeBatch(
        QStringLiteral("SET DateStyle = 'ISO, MDY'; SET statement_timeout = %1; "
                       "SET lock_timeout = %2; %3")
            .arg(kStatementTimeoutSeconds * 1000)
            .arg(kLockTimeoutMs)
            .arg(kIdentitiesStatement));
    session->keepIdentities(identities.get());
    session_ = session;
}

Result PostgresEngine::run(const QString& sql, const QList<Parameter>& parameters)
{
    if (!session_)
        throw connectionClosedError();
    const QString statement = postgresStatement(sql);
    if (isRead(statement))
        return streamed(session_, statement, parameters, InvalidOid, true);
    // A write's result is read whole, so that its failure is raised here and not lost with
    // rows nobody reads.
    ResultHandle result = session_->execute(statement, parameters);
    return Result(std::make_unique<PostgresCursor>(session_, std::move(result), InvalidOid));
}

void PostgresEngine::runBatch(const QString& sql)
{
    if (!session_)
        throw connectionClosedError();
    session_->executeBatch(postgresStatement(sql));
}

Result PostgresEngine::callProcedure(const QString& name, const QList<Parameter>& parameters)
{
    if (!session_)
        throw connectionClosedError();
    const QString function = lowerQuoted(bareProcedureName(name));
    // Asked before the call, while the connection is free.
    const Session::Routine routine = session_->routineOf(function);
    // A function may write, and a write is never cancelled: its rest is read and dropped.
    return streamed(session_, session_->callStatement(function, routine, parameters.size()),
                    parameters, routine.table, false);
}

bool PostgresEngine::sendsTogether() const
{
    return postgresClientPipelines();
}

std::vector<Result> PostgresEngine::runTogether(const QList<Statement>& statements)
{
    if (!session_)
        throw connectionClosedError();
    QList<std::pair<QString, QList<Parameter>>> sent;
    // The routines are asked before the pipeline, while the connection is free.
    std::vector<Session::Routine> routines(size_t(statements.size()));
    for (qsizetype i = 0; i < statements.size(); ++i) {
        const Statement& s = statements[i];
        if (s.procedure) {
            const QString function = lowerQuoted(bareProcedureName(s.sql));
            routines[size_t(i)] = session_->routineOf(function);
            sent.append(
                {session_->callStatement(function, routines[size_t(i)], s.parameters.size()),
                 s.parameters});
        } else if (s.firstRows > 0) {
            sent.append(
                {postgresStatement(QStringLiteral("SELECT * FROM (%1) AS zem_first LIMIT %2")
                                       .arg(s.sql)
                                       .arg(s.firstRows)),
                 s.parameters});
        } else {
            sent.append({postgresStatement(s.sql), s.parameters});
        }
    }
    std::vector<Session::Answer> answers = session_->pipeline(sent);
    // The cursors ask the catalog what else they need only now, outside the pipeline.
    std::vector<Result> results;
    for (qsizetype i = 0; i < statements.size(); ++i) {
        Session::Answer& a = answers[size_t(i)];
        if (a.failure) {
            results.push_back(Result::failed(*a.failure));
            continue;
        }
        const Oid table = statements[i].procedure ? routines[size_t(i)].table : InvalidOid;
        results.push_back(
            Result(std::make_unique<PostgresCursor>(session_, std::move(a.result), table)));
    }
    return results;
}

void PostgresEngine::runTransaction(const QList<Statement>& statements)
{
    if (!session_)
        throw connectionClosedError();
    if (!postgresClientPipelines()) {
        Engine::runTransaction(statements);
        return;
    }
    // The writes go with the transaction's start in one pipeline; the commit follows once
    // their counts are known.
    QList<std::pair<QString, QList<Parameter>>> sent{{QStringLiteral("BEGIN"), {}}};
    for (const Statement& s : statements)
        sent.append({postgresStatement(s.sql), s.parameters});
    std::vector<Session::Answer> answers = session_->pipeline(sent);
    std::optional<DatabaseError> failure;
    for (qsizetype i = 0; i < statements.size() && !failure; ++i) {
        const Session::Answer& a = answers[size_t(i) + 1];
        if (a.failure)
            failure = a.failure;
        else if (!statements[i].noRowText.isEmpty() &&
                 QByteArray(PQcmdTuples(a.result.get())).toLongLong() == 0)
            failure = DatabaseError(statements[i].noRowText, DatabaseError::Cause::NoRowToWrite);
    }
    if (answers.front().failure)
        failure = answers.front().failure;
    if (failure) {
        try {
            rollback();
        } catch (const DatabaseError&) {
        }
        throw *failure;
    }
    commit();
}

QStringList PostgresEngine::primaryKey(const QString& table)
{
    if (!session_)
        throw connectionClosedError();
    ResultHandle r = session_->execute(
        QStringLiteral("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = "
                       "i.indrelid AND a.attnum = ANY (i.indkey) WHERE i.indisprimary AND "
                       "i.indrelid = to_regclass($1) ORDER BY array_position(i.indkey, a.attnum)"),
        {Parameter::text(lowerQuoted(table))});
    QStringList names;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        names << QString::fromUtf8(PQgetvalue(r.get(), row, 0));
    return names;
}

bool PostgresEngine::connectionLost() const
{
    return !session_ || session_->linkFailed || PQstatus(session_->conn) != CONNECTION_OK;
}

int PostgresEngine::backendProcessId() const
{
    return session_ ? PQbackendPID(session_->conn) : 0;
}

qint64 PostgresEngine::rowsReceived() const
{
    return session_ ? session_->rowsReceived : 0;
}

QString PostgresEngine::dateFormatDmyStatement() const
{
    return QStringLiteral("SET DateStyle = 'ISO, DMY'");
}

QString PostgresEngine::dayDifference(const QString& fromExpression,
                                      const QString& toExpression) const
{
    // Subtracting dates counts day boundaries, as DATEDIFF(day, ...) does. The start stays
    // first in the text, so that positional parameters keep DATEDIFF's order.
    return QStringLiteral("(0 - (CAST(%1 AS date) - CAST(%2 AS date)))")
        .arg(fromExpression, toExpression);
}

QString PostgresEngine::insertReturningIdentity(const QString& table, const QStringList& columns,
                                                const QString& identityColumn) const
{
    return insertStatement(table, columns) + QStringLiteral(" RETURNING ") +
           quotedName(identityColumn);
}

QString postgresStatement(const QString& sql)
{
    static const QRegularExpression dateFormatDmy(
        QStringLiteral("^\\s*SET\\s+DATEFORMAT\\s+dmy\\s*;?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    if (dateFormatDmy.match(sql).hasMatch())
        return QStringLiteral("SET DateStyle = 'ISO, DMY'");
    QString out;
    out.reserve(sql.size() + 16);
    int parameter = 0;
    const qsizetype n = sql.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"') {
            // A literal or a quoted name, copied whole; a doubled quote stays inside it.
            out += c;
            for (++i; i < n; ++i) {
                out += sql[i];
                if (sql[i] == c) {
                    if (i + 1 < n && sql[i + 1] == c) {
                        out += sql[++i];
                        continue;
                    }
                    break;
                }
            }
        } else if (c == u'$' &&
                   (i == 0 || !(sql[i - 1].isLetterOrNumber() || sql[i - 1] == u'_'))) {
            // A dollar-quoted text ($$...$$, $tag$...$tag$), such as a function's body, copied
            // whole; a "$" that opens none is copied as it is.
            qsizetype close = i + 1;
            while (close < n && (sql[close].isLetterOrNumber() || sql[close] == u'_') &&
                   !sql[close].isDigit())
                ++close;
            const qsizetype end = close < n && sql[close] == u'$'
                                      ? sql.indexOf(sql.mid(i, close - i + 1), close + 1)
                                      : -1;
            if (end < 0) {
                out += c;
                continue;
            }
            const qsizetype stop = end + (close - i + 1);
            out += sql.mid(i, stop - i);
            i = stop - 1;
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            const qsizetype end = sql.indexOf(u'\n', i);
            const qsizetype stop = end < 0 ? n : end;
            out += sql.mid(i, stop - i);
            i = stop - 1;
        } else if (c == u'[') {
            // A bracketed name; "]]" inside stands for one "]".
            QString name;
            qsizetype j = i + 1;
            for (; j < n; ++j) {
                if (sql[j] == u']') {
                    if (j + 1 < n && sql[j + 1] == u']') {
                        name += u']';
                        ++j;
                        continue;
                    }
                    break;
                }
                name += sql[j];
            }
            if (j >= n) {
                out += sql.mid(i);
                break;
            }
            out += lowerQuoted(name);
            i = j;
        } else if (c == u'?') {
            out += QStringLiteral("$%1").arg(++parameter);
        } else {
            out += c;
        }
    }
    return out;
}

void PostgresEngine::beginTransaction()
{
    runBatch(QStringLiteral("BEGIN"));
}

void PostgresEngine::commit()
{
    if (!session_)
        throw connectionClosedError();
    session_->settle();
    // A statement that failed inside the transaction aborted it, and PostgreSQL answers a
    // COMMIT of it with a rollback and no error: the caller is told that nothing was written.
    if (PQtransactionStatus(session_->conn) == PQTRANS_INERROR) {
        rollback();
        throw DatabaseError(kAbortedTransactionText);
    }
    runBatch(QStringLiteral("COMMIT"));
}

// Also ends a transaction that a failed statement left aborted.
void PostgresEngine::rollback()
{
    // What failed in dropped rows goes with the transaction.
    if (session_)
        session_->abandonedFailure.reset();
    runBatch(QStringLiteral("ROLLBACK"));
}
