#include "PostgresSession.h"

#include "PostgresClient.h"

#include <QRegularExpression>
#include <algorithm>

namespace postgresql {

const QString kOutOfMemoryText =
    QStringLiteral("Не хватило памяти для ответа сервера PostgreSQL. Закройте лишние программы "
                   "и повторите шаг.");

ResultHandle noResult()
{
    return ResultHandle(nullptr, &PQclear);
}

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

} // namespace postgresql

using namespace postgresql;

namespace {

const QString kLockTimeoutText = QStringLiteral(
    "Данные заняты другим рабочим местом дольше %1 с, и этот шаг не выполнен. Повторите его "
    "через минуту; если занято и дальше, выясните, какое рабочее место их держит (%2).");
const QString kStatementTimeoutText = QStringLiteral(
    "Сервер базы данных не ответил за %1 с, и этот шаг не выполнен. Повторите его позже; если "
    "сервер молчит и дальше, сообщите администратору (%2).");
const QString kNoTextText = QStringLiteral("Сервер PostgreSQL сообщил об ошибке без текста.");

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

// The identity and serial columns of every table of the database, asked once a session.
const QString kIdentitiesStatement = QStringLiteral(
    "SELECT c.oid, a.attnum, a.attname FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN (pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid "
    "AND d.adnum = a.attnum) ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND "
    "(a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', "
    "false)) WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%'");

} // namespace

PostgresConnectionValues::PostgresConnectionValues(const QString& host, int port,
                                                   const QString& database, const QString& user,
                                                   const QString& password)
{
    const struct {
        const char* key;
        QByteArray value;
    } pairs[] = {
        {"host", host.toUtf8()},
        {"port", QByteArray::number(port)},
        {"dbname", database.toUtf8()},
        {"user", user.toUtf8()},
        {"password", password.toUtf8()},
        {"sslmode", PostgresEngine::sslMode().toUtf8()},
        {"connect_timeout", QByteArray::number(PostgresEngine::kConnectTimeoutSeconds)},
        {"client_encoding", "UTF8"},
        {"application_name", "ZEM 19"},
        {"keepalives", "1"},
        {"keepalives_idle", "30"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
    };
    for (const auto& p : pairs) {
        texts_.push_back(p.value);
        keys_.push_back(p.key);
    }
    for (const QByteArray& text : texts_)
        values_.push_back(text.constData());
    keys_.push_back(nullptr);
    values_.push_back(nullptr);
}

std::shared_ptr<PostgresEngine::Session>
PostgresEngine::Session::connect(const ConnectionParameters& parameters)
{
    requirePostgresClient();
    const PostgresAddress address = postgresAddress(parameters.dataSource());
    const PostgresConnectionValues values(address.host, address.port, parameters.initialCatalog(),
                                          parameters.userId(), parameters.password());
    auto session = std::make_shared<Session>();
    session->conn = PQconnectdbParams(values.keys(), values.values(), 0);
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
            .arg(PostgresEngine::kLockTimeoutMs)
            .arg(kIdentitiesStatement));
    session->keepIdentities(identities.get());
    return session;
}

PostgresEngine::Session::~Session()
{
    if (cancel)
        PQfreeCancel(cancel);
    if (conn)
        PQfinish(conn);
}

void PostgresEngine::Session::settle()
{
    if (streaming)
        streaming->holdRest();
    if (abandonedFailure) {
        const DatabaseError failure = *abandonedFailure;
        abandonedFailure.reset();
        throw failure;
    }
}

ResultHandle PostgresEngine::Session::execute(const QString& sql,
                                              const QList<Parameter>& parameters)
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

ResultHandle PostgresEngine::Session::executeBatch(const QString& sql)
{
    settle();
    ResultHandle result(PQexec(conn, sql.toUtf8().constData()), &PQclear);
    check(result.get());
    return result;
}

void PostgresEngine::Session::send(const QString& sql, const QList<Parameter>& parameters)
{
    settle();
    const BoundParameters bound(parameters);
    const QByteArray statement = sql.toUtf8();
    if (PQsendQueryParams(conn, statement.constData(), bound.count(), bound.types(), bound.texts(),
                          nullptr, nullptr, 0) != 1)
        throw *failureOf(nullptr);
    // Refused only when no statement is under way, which the send just started.
    PQsetSingleRowMode(conn);
}

void PostgresEngine::Session::check(const PGresult* result)
{
    if (std::optional<DatabaseError> failure = failureOf(result))
        throw *failure;
}

std::optional<DatabaseError> PostgresEngine::Session::failureOf(const PGresult* result)
{
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE ||
        status == PGRES_EMPTY_QUERY)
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

std::vector<PostgresEngine::Session::Answer>
PostgresEngine::Session::pipeline(const QList<std::pair<QString, QList<Parameter>>>& statements)
{
    settle();
    if (PQenterPipelineMode(conn) != 1)
        throw *failureOf(nullptr);
    std::vector<Answer> answers;
    bool sent = true;
    for (const auto& [sql, parameters] : statements) {
        const BoundParameters bound(parameters);
        const QByteArray statement = sql.toUtf8();
        sent = sent && PQsendQueryParams(conn, statement.constData(), bound.count(), bound.types(),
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

void PostgresEngine::Session::keepIdentities(const PGresult* r)
{
    for (int row = 0; row < PQntuples(r); ++row) {
        QList<std::pair<int, QString>>& columns =
            tableIdentities[Oid(QByteArray(PQgetvalue(r, row, 0)).toULongLong())];
        if (!PQgetisnull(r, row, 1))
            columns.append({QByteArray(PQgetvalue(r, row, 1)).toInt(),
                            QString::fromUtf8(PQgetvalue(r, row, 2))});
    }
}

bool PostgresEngine::Session::isIdentityColumn(Oid table, int number, const QString& name)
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

bool PostgresEngine::Session::isIdentity(Oid table, int column)
{
    const quint64 key = (quint64(table) << 16) | quint64(column & 0xffff);
    if (auto it = identities.constFind(key); it != identities.constEnd())
        return *it;
    ResultHandle r =
        execute(QStringLiteral(
                    "SELECT a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE "
                    "'nextval(%', false) FROM pg_attribute a LEFT JOIN pg_attrdef d ON "
                    "d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = $1 AND "
                    "a.attnum = $2"),
                {Parameter::integer(qint64(table)), Parameter::integer(column)});
    const bool identity = PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
    identities.insert(key, identity);
    return identity;
}

PostgresEngine::Session::Routine PostgresEngine::Session::routineOf(const QString& function)
{
    if (auto it = routines.constFind(function); it != routines.constEnd())
        return *it;
    ResultHandle r =
        execute(QStringLiteral("SELECT t.typrelid, p.prokind = 'p', (SELECT count(*) FROM "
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

int PostgresEngine::Session::columnNumber(Oid table, const QString& name)
{
    const QString key = QString::number(table) + u'.' + name;
    if (auto it = columnNumbers.constFind(key); it != columnNumbers.constEnd())
        return *it;
    ResultHandle r =
        execute(QStringLiteral("SELECT attnum FROM pg_attribute WHERE attrelid = $1 AND "
                               "attname = $2 AND attnum > 0 AND NOT attisdropped"),
                {Parameter::integer(qint64(table)), Parameter::text(name)});
    const int number = PQntuples(r.get()) == 1 ? QByteArray(PQgetvalue(r.get(), 0, 0)).toInt() : 0;
    columnNumbers.insert(key, number);
    return number;
}
