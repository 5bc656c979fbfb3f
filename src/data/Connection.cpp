#include "Connection.h"

#include "Error.h"

namespace {

const QString kTransactionBrokenText =
    QStringLiteral("Связь с базой данных прерывалась во время записи, и запись отменена. "
                   "Повторите действие; если ошибка повторится, обратитесь к администратору.");

// The failure that lost the connection follows: the engine's words in brackets, or after a
// colon the text in which an engine told it itself.
const QString kConnectionLostText =
    QStringLiteral("Связь с базой данных потеряна, и этот шаг не выполнен (%1).\rСледующее "
                   "действие подключится заново; если ошибка повторится, обратитесь к "
                   "администратору.");
const QString kConnectionLostToldText =
    QStringLiteral("Связь с базой данных потеряна, и этот шаг не выполнен: %1\rСледующее "
                   "действие подключится заново; если ошибка повторится, обратитесь к "
                   "администратору.");

// Whether a failure's text is one that the program words for the clerk, not the engine's own.
bool toldInRussian(const QString& text)
{
    return !text.isEmpty() && text.front().script() == QChar::Script_Cyrillic;
}
// The connection lost earlier could not be opened anew: the database is still out of reach,
// and the reason why, as opening it tells, follows.
const QString kStillLostText =
    QStringLiteral("Связь с базой данных ещё не восстановлена, и этот шаг не выполнен. %1");

// A statement of several that the engine would not send together: run through the
// connection when its result is first read, as if the caller had run it only then.
class DeferredCursor : public Cursor {
public:
    DeferredCursor(Connection& connection, Statement statement)
        : connection_(connection)
        , statement_(std::move(statement))
    {
    }

    const QList<Column>& columns() const override { return cursor().columns(); }
    bool next() override { return cursor().next(); }
    QVariant value(int column) const override { return cursor().value(column); }
    qint64 rowsAffected() override { return cursor().rowsAffected(); }

private:
    Cursor& cursor() const
    {
        if (!result_)
            result_ = statement_.procedure
                          ? connection_.callProcedure(statement_.sql, statement_.parameters)
                          : connection_.run(statement_.sql, statement_.parameters);
        return result_->cursor();
    }

    Connection& connection_;
    Statement statement_;
    mutable std::optional<Result> result_;
};

} // namespace

Connection::Connection() = default;

Connection::~Connection()
{
    close();
}

void Connection::setConnectionString(const QString& connectionString)
{
    close();
    connectionString_ = connectionString;
}

void Connection::open()
{
    if (isOpen())
        return;
    openEngine();
    lost_ = false;
}

void Connection::openEngine()
{
    const ConnectionParameters parameters = ConnectionParameters::parse(connectionString_);
    auto engine = Engine::forDataSource(parameters.dataSource());
    engine->open(parameters, fileFolder_);
    engine_ = std::move(engine);
    ++openings_;
}

void Connection::close()
{
    lost_ = false;
    dateFormatDmy_ = false;
    engine_.reset();
}

const Engine& Connection::engine() const
{
    if (!engine_)
        throw connectionClosedError();
    return *engine_;
}

const Engine& Connection::engine()
{
    reconnectIfLost();
    return std::as_const(*this).engine();
}

template <typename Step> auto Connection::onEngine(Step step)
{
    beginWaitingTransaction();
    reconnectIfLost();
    engine();
    ++statementCount_;
    try {
        return step(*engine_);
    } catch (const DatabaseError& e) {
        fail(e);
    }
}

Result Connection::run(const QString& sql, const QList<Parameter>& parameters)
{
    return onEngine([&](Engine& e) { return e.run(sql, parameters); });
}

Result Connection::callProcedure(const QString& name, const QList<Parameter>& parameters)
{
    return onEngine([&](Engine& e) { return e.callProcedure(name, parameters); });
}

std::vector<Result> Connection::runTogether(const QList<Statement>& statements)
{
    beginWaitingTransaction();
    reconnectIfLost();
    if (!engine().sendsTogether()) {
        std::vector<Result> deferred;
        for (const Statement& s : statements)
            deferred.emplace_back(std::make_unique<DeferredCursor>(*this, s));
        return deferred;
    }
    std::vector<Result> results = onEngine([&](Engine& e) { return e.runTogether(statements); });
    statementCount_ += quint64(std::max<qsizetype>(statements.size() - 1, 0));
    return results;
}

void Connection::write(const QString& sql, const QList<Parameter>& parameters,
                       const QString& noRowText)
{
    if (transaction_ && !transaction_->begun) {
        Statement s = Statement::query(sql, parameters);
        s.noRowText = noRowText;
        transaction_->writes << s;
        return;
    }
    if (execute(sql, parameters) == 0 && !noRowText.isEmpty())
        throw DatabaseError(noRowText, DatabaseError::Cause::NoRowToWrite);
}

void Connection::beginWaitingTransaction()
{
    if (!transaction_ || transaction_->begun)
        return;
    transaction_->begun = true;
    const QList<Statement> writes = std::exchange(transaction_->writes, {});
    onEngine([](Engine& e) { e.beginTransaction(); });
    for (const Statement& s : writes)
        write(s.sql, s.parameters, s.noRowText);
}

QStringList Connection::primaryKey(const QString& table)
{
    return onEngine([&](Engine& e) { return e.primaryKey(table); });
}

void Connection::setDateFormatDmy()
{
    // Set once an opening: the session keeps it, and a reconnection sets it again.
    if (dateFormatDmy_ && isOpen() && !lost_)
        return;
    onEngine([&](Engine& e) { e.runSetting(e.dateFormatDmyStatement()); });
    dateFormatDmy_ = true;
}

void Connection::fail(const DatabaseError& error)
{
    if (lost_ || !engine_ || !engine_->connectionLost())
        throw error;
    lost_ = true;
    throw DatabaseError(
        (toldInRussian(error.message()) ? kConnectionLostToldText : kConnectionLostText)
            .arg(error.message()));
}

void Connection::reconnectIfLost()
{
    if (!lost_)
        return;
    engine_.reset();
    try {
        openEngine();
    } catch (const DatabaseError& e) {
        throw DatabaseError(kStillLostText.arg(e.message()));
    }
    lost_ = false;
    if (dateFormatDmy_)
        engine_->runSetting(engine_->dateFormatDmyStatement());
}

int Connection::execute(const QString& sql, const QList<Parameter>& parameters)
{
    return int(run(sql, parameters).rowsAffected());
}

void Connection::transaction(const std::function<void()>& work)
{
    reconnectIfLost();
    engine();
    transaction_ = PendingTransaction{openings_, false, {}};
    const auto finished = [this] {
        PendingTransaction done = std::move(*transaction_);
        transaction_.reset();
        return done;
    };
    try {
        work();
    } catch (...) {
        const PendingTransaction failed = finished();
        // Writes that never left leave nothing to roll back; a lost connection took its
        // transaction with it.
        if (failed.begun && openings_ == failed.opening)
            rollback();
        throw;
    }
    const PendingTransaction done = finished();
    // A statement of the work that met a lost connection and reopened it ran outside the
    // transaction, which the lost connection took with it: not committed as one.
    if (openings_ != done.opening)
        throw DatabaseError(kTransactionBrokenText);
    if (done.begun) {
        try {
            onEngine([](Engine& e) { e.commit(); });
        } catch (...) {
            if (openings_ == done.opening)
                rollback();
            throw;
        }
    } else if (!done.writes.isEmpty()) {
        // The engine ends a transaction that fails itself.
        onEngine([&](Engine& e) { e.runTransaction(done.writes); });
        statementCount_ += quint64(done.writes.size()) + 1;
    }
}

// Best effort: a rollback that fails leaves the transaction to the server, which ends it with
// the session; the failure that led here is what the clerk needs to see.
void Connection::rollback()
{
    if (!engine_ || lost_)
        return;
    ++statementCount_;
    try {
        engine_->rollback();
    } catch (const DatabaseError&) {
    }
}
