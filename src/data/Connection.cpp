#include "Connection.h"

#include "Error.h"

namespace {

const QString kTransactionBrokenText =
    QStringLiteral("Связь с базой данных прерывалась во время записи, и запись отменена. "
                   "Повторите действие; если ошибка повторится, обратитесь к администратору.");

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

template <typename Step> auto Connection::onEngine(Step step)
{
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

QStringList Connection::primaryKey(const QString& table)
{
    return onEngine([&](Engine& e) { return e.primaryKey(table); });
}

void Connection::setDateFormatDmy()
{
    onEngine([&](Engine& e) { e.runBatch(e.dateFormatDmyStatement()); });
    dateFormatDmy_ = true;
}

void Connection::fail(const DatabaseError& error)
{
    if (lost_ || !engine_ || !engine_->connectionLost())
        throw error;
    lost_ = true;
    throw DatabaseError(QStringLiteral("Связь с базой данных потеряна, и этот шаг не выполнен: "
                                       "%1\rСледующее действие подключится заново; если ошибка "
                                       "повторится, обратитесь к администратору.")
                            .arg(error.message()));
}

void Connection::reconnectIfLost()
{
    if (!lost_)
        return;
    engine_.reset();
    openEngine();
    lost_ = false;
    if (dateFormatDmy_)
        engine_->runBatch(engine_->dateFormatDmyStatement());
}

int Connection::execute(const QString& sql, const QList<Parameter>& parameters)
{
    return int(run(sql, parameters).rowsAffected());
}

void Connection::transaction(const std::function<void()>& work)
{
    onEngine([](Engine& e) { e.beginTransaction(); });
    const quint64 opened = openings_;
    try {
        work();
        // A statement of the work that met a lost connection and reopened it ran outside
        // the transaction, which the lost connection took with it: not committed as one.
        if (openings_ != opened)
            throw DatabaseError(kTransactionBrokenText);
        onEngine([](Engine& e) { e.commit(); });
    } catch (...) {
        if (openings_ == opened)
            rollback();
        throw;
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
