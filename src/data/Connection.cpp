#include "Connection.h"

#include "Error.h"

#include <QSqlError>
#include <QSqlIndex>
#include <atomic>

namespace {

QString newQtConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("zem-connection-%1").arg(++counter);
}

} // namespace

Connection::Connection()
    : qtConnectionName_(newQtConnectionName())
{
}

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
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(engine->qtDriverName(), qtConnectionName_);
        try {
            if (!db.isValid())
                throw DatabaseError(QStringLiteral("Драйвер базы данных %1 не установлен на этом "
                                                   "рабочем месте. Обратитесь к администратору.")
                                        .arg(engine->qtDriverName()));
            engine->open(db, parameters, fileFolder_);
        } catch (...) {
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(qtConnectionName_);
            throw;
        }
    }
    engine_ = std::move(engine);
}

void Connection::close()
{
    lost_ = false;
    dateFormatDmy_ = false;
    closeEngine();
}

void Connection::closeEngine()
{
    if (!isOpen())
        return;
    engine_.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(qtConnectionName_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(qtConnectionName_);
}

const Engine& Connection::engine() const
{
    if (!engine_)
        throw DatabaseError(QStringLiteral("Соединение с базой данных не открыто. Войдите в "
                                           "программу заново."));
    return *engine_;
}

QSqlQuery Connection::run(const QString& sql, const QList<Parameter>& parameters)
{
    reconnectIfLost();
    const Engine& eng = engine();
    QSqlDatabase db = QSqlDatabase::database(qtConnectionName_, false);
    ++statementCount_;
    try {
        return eng.runOn(db, sql, parameters);
    } catch (const DatabaseError& e) {
        fail(e);
    }
}

QSqlQuery Connection::callProcedure(const QString& name, const QList<Parameter>& parameters)
{
    reconnectIfLost();
    const Engine& eng = engine();
    QSqlDatabase db = QSqlDatabase::database(qtConnectionName_, false);
    ++statementCount_;
    try {
        return eng.callProcedure(db, name, parameters);
    } catch (const DatabaseError& e) {
        fail(e);
    }
}

void Connection::setDateFormatDmy()
{
    execute(engine().dateFormatDmyStatement());
    dateFormatDmy_ = true;
}

void Connection::fail(const DatabaseError& error)
{
    if (lost_ || !engine_->connectionLost(QSqlDatabase::database(qtConnectionName_, false)))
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
    closeEngine();
    openEngine();
    lost_ = false;
    if (dateFormatDmy_)
        execute(engine().dateFormatDmyStatement());
}

int Connection::execute(const QString& sql, const QList<Parameter>& parameters)
{
    QSqlQuery query = run(sql, parameters);
    return query.numRowsAffected();
}

QStringList Connection::primaryKey(const QString& table)
{
    reconnectIfLost();
    engine();
    ++statementCount_;
    const QSqlIndex index = QSqlDatabase::database(qtConnectionName_, false).primaryIndex(table);
    QStringList names;
    for (int i = 0; i < index.count(); ++i)
        names << index.fieldName(i);
    return names;
}
