/*
 * Runs the program's statements on PostgreSQL through one session that the cursors share. A text
 * is put into PostgreSQL's form, handed to the session, and its answer comes back as a Result.
 * Single reads and procedure calls are streamed, while writes and pipelined groups are read whole.
 * A successful open must come first: without a session a statement throws connectionClosedError,
 * and the status queries return a default. Failures are thrown as DatabaseError, except that
 * runTogether puts a statement's own failure in its place among the results.
 */
#include "PostgresEngine.h"

#include "PostgresCursor.h"
#include "PostgresSession.h"
#include "PostgresStatements.h"

#include "PostgresClient.h"

#include <optional>
#include <vector>

#ifndef ZEM_POSTGRESQL_SSLMODE
// A build may define another mode. With verify-full libpq checks both the server's certificate and
// that it was issued for the host name given.
#define ZEM_POSTGRESQL_SSLMODE "verify-full"
#endif

using namespace postgresql;

namespace {

const QString kBadAddressText = QStringLiteral(
    "Имя сервера PostgreSQL «%1» записано не по форме pg:СЕРВЕР или pg:СЕРВЕР:ПОРТ. Исправьте "
    "имя сервера и запишите файл настроек заново.");
// One arg() call fills both places of %1, so the word must fit both sentences in the same case.
const QString kZeroCharacterText = QStringLiteral(
    "В %1 подключения к PostgreSQL есть нулевой знак, который передать нельзя. Задайте %1 без "
    "него и запишите файл настроек заново.");
const QString kAbortedTransactionText = QStringLiteral(
    "Команда этого шага не выполнена, и сервер PostgreSQL отменил весь шаг: ничего из него не "
    "записано. Повторите шаг; если ошибка повторится, обратитесь к администратору.");

} // namespace

bool PostgresEngine::isDataSource(const QString& dataSource)
{
    return dataSource.trimmed().startsWith(QLatin1String(kDataSourcePrefix), Qt::CaseInsensitive);
}

PostgresAddress postgresAddress(const QString& dataSource)
{
    // sizeof counts the closing zero of the literal, so 4 - 1 = 3 characters are cut. The prefix
    // itself is not checked here; the caller must know that the text has it.
    QString rest =
        dataSource.trimmed().mid(qsizetype(sizeof PostgresEngine::kDataSourcePrefix) - 1);
    PostgresAddress address;
    QString port;
    if (rest.startsWith(u'[')) {
        // An IPv6 address in brackets, which holds colons of its own.
        const qsizetype close = rest.indexOf(u']');
        // An empty address has no host and port 0, which refusalOfValues turns into a message.
        if (close < 0)
            return {};
        // For "[::1]:5433" the bracket closes at 4, so the host is the 3 characters "::1" and
        // ":5433" is left for the port.
        address.host = rest.mid(1, close - 1);
        rest = rest.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return {};
        port = rest.mid(1);
    } else {
        // The first colon splits, so an IPv6 address without brackets does not pass: "fe80::1"
        // gives the port text ":1", which is no number.
        const qsizetype colon = rest.indexOf(u':');
        address.host = colon < 0 ? rest : rest.left(colon);
        port = colon < 0 ? QString() : rest.mid(colon + 1);
    }
    // "host" gets the default port, but "host:" goes to the other branch, where the empty text
    // fails to convert and gives port 0.
    if (port.isEmpty() && !rest.endsWith(u':')) {
        address.port = PostgresEngine::kDefaultPort;
    } else {
        bool number = false;
        const int value = port.toInt(&number);
        // toInt would accept "+5432", so the sign is refused separately.
        address.port = number && value > 0 && value < 65536 && !port.startsWith(u'+') ? value : 0;
    }
    return address;
}

QString PostgresEngine::refusalOfValues(const ConnectionParameters& parameters)
{
    const PostgresAddress address = postgresAddress(parameters.dataSource());
    // libpq reads a comma in the host as a list of several hosts, so a name with one would not
    // mean a single server.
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
    // libpq takes these values as C strings, which end at the first zero character: the rest would
    // be dropped unnoticed.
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
    // Assigned only after connect returns, so a failed sign-in leaves session_ as it was.
    session_ = Session::connect(parameters);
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
    return heldResult(session_, std::move(result), InvalidOid);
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
    // The session keeps what it learns of a routine under this quoted name, so only the first call
    // by it asks the catalog.
    const QString function = lowerQuoted(bareProcedureName(name));
    // Asked before the call, while the connection is free.
    const Session::Routine routine = session_->routineOf(function);
    // A function may write, and a write is never cancelled: its rest is read and dropped.
    return streamed(session_,
                    callStatement(function, routine.procedure, routine.outputs, parameters.size()),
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
    // sent, routines and the answers share the index of statements; an entry of routines that
    // belongs to no procedure keeps its defaults.
    QList<std::pair<QString, QList<Parameter>>> sent;
    // The routines are asked before the pipeline, while the connection is free.
    std::vector<Session::Routine> routines(size_t(statements.size()));
    for (qsizetype i = 0; i < statements.size(); ++i) {
        const Statement& s = statements[i];
        if (s.procedure) {
            const QString function = lowerQuoted(bareProcedureName(s.sql));
            routines[size_t(i)] = session_->routineOf(function);
            const Session::Routine& routine = routines[size_t(i)];
            sent.append(
                {callStatement(function, routine.procedure, routine.outputs, s.parameters.size()),
                 s.parameters});
        } else if (s.firstRows > 0) {
            sent.append({firstRowsStatement(s.sql, s.firstRows), s.parameters});
        } else {
            sent.append({postgresStatement(s.sql), s.parameters});
        }
    }
    // The session throws rather than return fewer answers than statements, so indexing below is in
    // range. If the second of three fails, the third is skipped by the server and carries the
    // second's failure.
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
        results.push_back(heldResult(session_, std::move(a.result), table));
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
    // When a prepared statement proves stale, the session may roll back and send the whole list
    // again; BEGIN is in the list, so the repeat also runs in a transaction.
    std::vector<Session::Answer> answers = session_->pipeline(sent);
    std::optional<DatabaseError> failure;
    for (qsizetype i = 0; i < statements.size() && !failure; ++i) {
        // Answer 0 belongs to BEGIN, so statement i has answer i + 1. An UPDATE that matched
        // nothing reports "0" rows and fails here if it has a noRowText. The loop stops at the
        // first failure, which is the one told.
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
        // A failure of the rollback is dropped, so that the caller gets the error that caused it.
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
    // Columns come in the key's order, not the table's: a key on (b, a) gives b, a. to_regclass
    // yields null for an unknown table, so the list is then empty.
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
    // linkFailed also covers what PQstatus may not show, such as a connection that could not leave
    // pipeline mode.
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

int PostgresEngine::preparedStatements() const
{
    return session_ ? session_->statementsPrepared() : 0;
}

void PostgresEngine::beginTransaction()
{
    runBatch(QStringLiteral("BEGIN"));
}

void PostgresEngine::commit()
{
    if (!session_)
        throw connectionClosedError();
    // Must precede the status check: while a streamed statement is under way libpq reports the
    // transaction as active, and an error in it would be missed. A failure kept from dropped rows
    // is thrown here, before any COMMIT.
    session_->settle();
    // A statement that failed inside the transaction aborted it, and PostgreSQL answers a
    // COMMIT of it with a rollback and no error: the caller is told that nothing was written.
    if (PQtransactionStatus(session_->conn) == PQTRANS_INERROR) {
        // Rolled back before the throw, so the connection is out of the aborted transaction when
        // the caller gets the error.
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
    // runBatch settles the session first, and settling throws a kept failure before anything is
    // sent; without the reset above, ROLLBACK would not reach the server.
    runBatch(QStringLiteral("ROLLBACK"));
}
