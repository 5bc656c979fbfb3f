#include "PostgresSession.h"

#include "PostgresClient.h"
#include "PostgresStatements.h"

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
const QString kTablesChangedText = QStringLiteral(
    "Таблицы базы данных изменились во время работы программы (их изменил администратор), и "
    "этот шаг не выполнен. Повторите шаг; если ошибка повторится, обратитесь к администратору "
    "(%1).");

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
    bool stalePlan = false;
};

// The server refuses to run a prepared statement whose result a change of its tables altered
// ("cached plan must not change result type"). Told by the server's function that raises it,
// since the text is in the server's language and the code is shared with other refusals.
bool isStalePlan(const PGresult* result)
{
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* where = PQresultErrorField(result, PG_DIAG_SOURCE_FUNCTION);
    return state && where && qstrcmp(state, "0A000") == 0 &&
           qstrcmp(where, "RevalidateCachedQuery") == 0;
}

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
    if (f.stalePlan)
        text = kTablesChangedText.arg(text);
    else if (f.state == u"55P03")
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

// The parameters of one statement as libpq takes them: types, and texts or null. Moved, its
// texts stay where they are.
class BoundParameters {
public:
    BoundParameters(const BoundParameters&) = delete;
    BoundParameters& operator=(const BoundParameters&) = delete;
    BoundParameters(BoundParameters&&) = default;
    BoundParameters& operator=(BoundParameters&&) = default;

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

// A statement of more parameters or a longer text than this is a batch of rows, whose parse
// its rows share already, and whose prepared form would hold megabytes of the server's memory
// (an INSERT of 20 000 parameters about 3 MB): it is sent as it is.
constexpr int kPreparedParameters = 100;
constexpr qsizetype kPreparedTextBytes = 8192;

// The identity and serial columns of every table of the database, asked once a session.
const QString kIdentitiesStatement = QStringLiteral(
    "SELECT c.oid, a.attnum, a.attname FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN (pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid "
    "AND d.adnum = a.attnum) ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND "
    "(a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', "
    "false)) WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%'");

} // namespace

// One statement on its way to the server.
struct PostgresEngine::Session::Outgoing {
    QByteArray text;
    BoundParameters bound;
    // The cache's key: the text and the parameters' types.
    QByteArray key;
    // The prepared statement's name; empty for a statement sent as it is.
    QByteArray name;
    // Prepared in the same round trip as it is run.
    bool prepare = false;
};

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
    if (postgresClientPipelines() && isPreparable(sql)) {
        std::vector<Answer> answers = pipeline({{sql, parameters}});
        if (answers.front().failure)
            throw *answers.front().failure;
        return std::move(answers.front().result);
    }
    noteSessionChange(sql);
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
    noteSessionChange(sql);
    ResultHandle result(PQexec(conn, sql.toUtf8().constData()), &PQclear);
    check(result.get());
    return result;
}

void PostgresEngine::Session::send(const QString& sql, const QList<Parameter>& parameters)
{
    settle();
    stalePlanMet_ = false;
    if (!retired_.isEmpty() && PQtransactionStatus(conn) == PQTRANS_IDLE)
        deallocateRetired();
    QHash<QByteArray, QByteArray> preparing;
    const Outgoing statement = outgoing(sql, parameters, preparing);
    if (statement.prepare) {
        // The Parse, the run and the pipeline's end go in one round trip; the reader of the
        // rows reads the end (statementEnded).
        if (PQenterPipelineMode(conn) != 1)
            throw *failureOf(nullptr);
        if (!sendOutgoing(statement) || PQpipelineSync(conn) != 1) {
            const DatabaseError failure = *failureOf(nullptr);
            leavePipeline(-1);
            throw failure;
        }
        if (std::optional<DatabaseError> failure = readPrepared(statement)) {
            // The run was skipped.
            leavePipeline(1);
            throw *failure;
        }
        streamInPipeline_ = true;
    } else if (!sendOutgoing(statement)) {
        throw *failureOf(nullptr);
    }
    // Refused only when no statement is under way, which the send just started.
    PQsetSingleRowMode(conn);
}

void PostgresEngine::Session::statementEnded()
{
    if (std::exchange(streamInPipeline_, false))
        leavePipeline(0);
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
    if (result && isStalePlan(result)) {
        // Every statement prepared before the change may be stale: all are prepared anew.
        f.stalePlan = true;
        stalePlanMet_ = true;
        retireAll();
    }
    linkFailed |= isLinkFailure(f.state) || PQstatus(conn) != CONNECTION_OK;
    return errorOf(f);
}

std::vector<PostgresEngine::Session::Answer>
PostgresEngine::Session::pipeline(const QList<std::pair<QString, QList<Parameter>>>& statements)
{
    settle();
    const bool outsideTransaction = PQtransactionStatus(conn) == PQTRANS_IDLE;
    std::vector<Answer> answers = pipelineOnce(statements);
    // A stale statement failed before it ran. Outside a transaction block the pipeline is one
    // transaction, which its failure undid, so it runs again with its statements prepared
    // anew; not when a procedure in it may have committed before the failure.
    const bool calls = statements.size() > 1 &&
                       std::any_of(statements.begin(), statements.end(),
                                   [](const auto& s) { return firstWord(s.first) == u"call"; });
    if (!stalePlanMet_ || !outsideTransaction || calls)
        return answers;
    if (PQtransactionStatus(conn) != PQTRANS_IDLE)
        executeBatch(QStringLiteral("ROLLBACK"));
    return pipelineOnce(statements);
}

std::vector<PostgresEngine::Session::Answer>
PostgresEngine::Session::pipelineOnce(const QList<std::pair<QString, QList<Parameter>>>& statements)
{
    stalePlanMet_ = false;
    if (!retired_.isEmpty() && PQtransactionStatus(conn) == PQTRANS_IDLE)
        deallocateRetired();
    std::vector<Outgoing> outgoings;
    outgoings.reserve(size_t(statements.size()));
    QHash<QByteArray, QByteArray> preparing;
    for (const auto& [sql, parameters] : statements)
        outgoings.push_back(outgoing(sql, parameters, preparing));
    if (PQenterPipelineMode(conn) != 1)
        throw *failureOf(nullptr);
    bool sent = true;
    for (const Outgoing& statement : outgoings)
        sent = sent && sendOutgoing(statement);
    sent = sent && PQpipelineSync(conn) == 1;
    std::vector<Answer> answers;
    std::optional<DatabaseError> first;
    for (size_t i = 0; sent && i < outgoings.size(); ++i) {
        if (outgoings[i].prepare) {
            std::optional<DatabaseError> failure = readPrepared(outgoings[i]);
            if (failure && !first)
                first = failure;
        }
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
    leavePipeline(sent ? 0 : -1);
    if (!sent || answers.size() != size_t(statements.size()) || linkFailed) {
        linkFailed |= PQstatus(conn) != CONNECTION_OK;
        throw first ? *first : *failureOf(nullptr);
    }
    return answers;
}

PostgresEngine::Session::Outgoing
PostgresEngine::Session::outgoing(const QString& sql, const QList<Parameter>& parameters,
                                  QHash<QByteArray, QByteArray>& preparing)
{
    Outgoing statement{sql.toUtf8(), BoundParameters(parameters), {}, {}, false};
    if (!postgresClientPipelines() || !isPreparable(sql)) {
        noteSessionChange(sql);
        return statement;
    }
    if (parameters.size() > kPreparedParameters || statement.text.size() > kPreparedTextBytes)
        return statement;
    const BoundParameters& bound = statement.bound;
    statement.key = QByteArray::number(bound.count()) + ':' +
                    QByteArray(reinterpret_cast<const char*>(bound.types()),
                               qsizetype(sizeof(Oid)) * bound.count()) +
                    statement.text;
    if (auto it = prepared_.find(statement.key); it != prepared_.end()) {
        it->lastUse = ++uses_;
        statement.name = it->name;
    } else if (auto again = preparing.constFind(statement.key); again != preparing.constEnd()) {
        // The same text earlier in the same pipeline prepares it for both.
        statement.name = *again;
    } else {
        statement.name = "zem_" + QByteArray::number(++names_);
        statement.prepare = true;
        preparing.insert(statement.key, statement.name);
    }
    return statement;
}

bool PostgresEngine::Session::sendOutgoing(const Outgoing& statement)
{
    const BoundParameters& bound = statement.bound;
    if (statement.prepare &&
        PQsendPrepare(conn, statement.name.constData(), statement.text.constData(), bound.count(),
                      bound.types()) != 1)
        return false;
    if (!statement.name.isEmpty())
        return PQsendQueryPrepared(conn, statement.name.constData(), bound.count(), bound.texts(),
                                   nullptr, nullptr, 0) == 1;
    return PQsendQueryParams(conn, statement.text.constData(), bound.count(), bound.types(),
                             bound.texts(), nullptr, nullptr, 0) == 1;
}

std::optional<DatabaseError> PostgresEngine::Session::readPrepared(const Outgoing& statement)
{
    ResultHandle parsed(PQgetResult(conn), &PQclear);
    if (!parsed)
        return failureOf(nullptr);
    // The Parse's answer ends with a null, as a statement's does.
    while (PGresult* more = PQgetResult(conn))
        PQclear(more);
    const ExecStatusType status = PQresultStatus(parsed.get());
    if (status == PGRES_COMMAND_OK) {
        // Kept whatever becomes of the run: the server keeps a prepared statement through
        // a transaction's rollback.
        keepPrepared(statement.key, statement.name);
        return std::nullopt;
    }
    // A Parse skipped after a failure leaves the statement's own answer to tell.
    if (status == PGRES_PIPELINE_ABORTED)
        return std::nullopt;
    return failureOf(parsed.get());
}

void PostgresEngine::Session::keepPrepared(const QByteArray& key, const QByteArray& name)
{
    ++prepares_;
    prepared_.insert(key, {name, ++uses_});
    if (prepared_.size() <= PostgresEngine::kPreparedStatements)
        return;
    // The least recently used quarter goes at once, so that the server is told once for
    // many.
    std::vector<std::pair<quint64, QByteArray>> byUse;
    byUse.reserve(size_t(prepared_.size()));
    for (auto it = prepared_.cbegin(); it != prepared_.cend(); ++it)
        byUse.emplace_back(it->lastUse, it.key());
    std::sort(byUse.begin(), byUse.end());
    for (size_t i = 0; i < byUse.size() / 4; ++i)
        retired_ << prepared_.take(byUse[i].second).name;
}

void PostgresEngine::Session::retireAll()
{
    for (const Prepared& p : std::as_const(prepared_))
        retired_ << p.name;
    prepared_.clear();
}

void PostgresEngine::Session::forgetAll()
{
    prepared_.clear();
    retired_.clear();
}

void PostgresEngine::Session::deallocateRetired()
{
    QByteArray batch;
    for (const QByteArray& name : std::as_const(retired_))
        batch += "DEALLOCATE " + name + ';';
    retired_.clear();
    ResultHandle r(PQexec(conn, batch.constData()), &PQclear);
    // A name the server does not hold is no failure of the statement that follows; a broken
    // link is marked, and that statement reports it.
    failureOf(r.get());
}

void PostgresEngine::Session::noteSessionChange(const QString& sql)
{
    // A setting changed inside a transaction that is rolled back goes back unseen: the
    // program changes settings only outside transactions.
    switch (sessionChangeOf(sql)) {
    case SessionChange::None:
        break;
    case SessionChange::Settings:
        retireAll();
        break;
    case SessionChange::PreparedDropped:
        forgetAll();
        break;
    }
}

void PostgresEngine::Session::leavePipeline(int commandsLeft)
{
    // Each command's answers end with a null, the pipeline with its synchronisation point;
    // -1: the synchronisation was never sent. A broken link ends the reading.
    while (commandsLeft >= 0 && PQstatus(conn) == CONNECTION_OK) {
        PGresult* r = PQgetResult(conn);
        if (!r) {
            --commandsLeft;
            continue;
        }
        const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (synced)
            break;
    }
    // A connection left in pipeline mode takes no statement: the next action connects anew.
    if (PQexitPipelineMode(conn) != 1)
        linkFailed = true;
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
