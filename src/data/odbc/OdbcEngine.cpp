#include "OdbcEngine.h"

#include "OdbcCursor.h"
#include "OdbcSession.h"
#include "OdbcStatements.h"

#include <algorithm>
#include <vector>

using namespace odbc;

OdbcEngine::OdbcEngine() = default;
OdbcEngine::~OdbcEngine() = default;

void OdbcEngine::open(const ConnectionParameters& parameters, const QString&)
{
    // A value the driver would cut short never leaves the workstation.
    if (const QString refusal = refusalOfValues(parameters); !refusal.isEmpty())
        throw DatabaseError(refusal);
    session_ = Session::connect(parameters);
    for (const QString& statement : sessionStatements())
        runBatch(statement);
}

Result OdbcEngine::run(const QString& sql, const QList<Parameter>& parameters)
{
    if (!session_)
        throw connectionClosedError();
    auto cursor = std::make_unique<OdbcCursor>(session_);
    cursor->execute(sql, parameters);
    return Result(std::move(cursor));
}

void OdbcEngine::runBatch(const QString& sql)
{
    run(sql, {});
}

Result OdbcEngine::callProcedure(const QString& name, const QList<Parameter>& parameters)
{
    return run(callStatement(name, parameters.size()), parameters);
}

std::vector<Result> OdbcEngine::runTogether(const QList<Statement>& statements)
{
    if (!session_)
        throw connectionClosedError();
    if (statements.isEmpty())
        return {};
    QList<Parameter> parameters;
    for (const Statement& s : statements)
        parameters << s.parameters;
    OdbcCursor batch(session_);
    std::vector<OdbcCursor::Outcome> outcomes = batch.executeBatch(batchOf(statements), parameters);
    // Each statement answers with one result set or one refusal; a refusal that ended the
    // batch leaves the statements after it unrun, and they fail with it.
    if (outcomes.size() > size_t(statements.size()) ||
        (outcomes.size() < size_t(statements.size()) &&
         (outcomes.empty() || !outcomes.back().refusal)))
        throw DatabaseError(QStringLiteral("Сервер ответил на %1 запросов %2 результатами. "
                                           "Обратитесь к разработчикам программы.")
                                .arg(statements.size())
                                .arg(outcomes.size()));
    std::vector<Result> results;
    for (qsizetype i = 0; i < statements.size(); ++i) {
        OdbcCursor::Outcome& o = outcomes[std::min(size_t(i), outcomes.size() - 1)];
        if (o.refusal)
            results.push_back(Result::failed(*o.refusal));
        else
            results.push_back(std::move(o.result));
    }
    return results;
}

void OdbcEngine::runTransaction(const QList<Statement>& statements)
{
    if (!session_)
        throw connectionClosedError();
    QList<Parameter> parameters;
    for (const Statement& s : statements)
        parameters << s.parameters;
    std::vector<OdbcCursor::Outcome> outcomes;
    {
        OdbcCursor batch(session_);
        outcomes = batch.executeBatch(transactionOf(statements), parameters);
    }
    for (const OdbcCursor::Outcome& o : outcomes) {
        if (!o.refusal)
            continue;
        // A statement that the transaction's start already refused leaves it open: ended
        // here, best effort, as the refusal is what the caller needs to see.
        try {
            rollback();
        } catch (const DatabaseError&) {
        }
        for (const Diagnostic& d : o.diagnostics)
            if (d.native == kNoRowChanged)
                for (const Statement& s : statements)
                    if (!s.noRowText.isEmpty() && d.message.contains(s.noRowText))
                        throw DatabaseError(s.noRowText, DatabaseError::Cause::NoRowToWrite);
        throw *o.refusal;
    }
}

QStringList OdbcEngine::primaryKey(const QString& table)
{
    if (!session_)
        throw connectionClosedError();
    OdbcCursor keys(session_);
    keys.primaryKeysOf(table);
    // COLUMN_NAME and KEY_SEQ of each key column.
    QList<std::pair<qint64, QString>> columns;
    while (keys.next())
        columns.append({keys.value(4).toLongLong(), keys.value(3).toString()});
    std::sort(columns.begin(), columns.end());
    QStringList names;
    for (const auto& [position, name] : columns)
        names << name;
    return names;
}

bool OdbcEngine::connectionLost() const
{
    if (!session_)
        return true;
    if (session_->linkFailed)
        return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(
            SQLGetConnectAttr(session_->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)))
        return false;
    return dead == SQL_CD_TRUE;
}

void OdbcEngine::beginTransaction()
{
    runBatch(QStringLiteral("BEGIN TRANSACTION"));
}

void OdbcEngine::commit()
{
    runBatch(QStringLiteral("COMMIT TRANSACTION"));
}

void OdbcEngine::rollback()
{
    runBatch(QStringLiteral("ROLLBACK TRANSACTION"));
}
