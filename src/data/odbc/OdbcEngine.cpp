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
    pendingSettings_ = sessionStatements();
}

QString OdbcEngine::pendingSettingsText() const
{
    return pendingSettings_.isEmpty()
               ? QString()
               : pendingSettings_.join(QLatin1String(";\n")) + QLatin1String(";\n");
}

void OdbcEngine::sentWith(bool keepPending)
{
    if (!keepPending)
        pendingSettings_.clear();
}

namespace {

// A batch that was refused, whole or in part, may not have run the settings at its head: they
// travel again (setting them twice changes nothing).
bool anyRefused(const std::vector<OdbcCursor::Outcome>& outcomes)
{
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [](const OdbcCursor::Outcome& o) { return o.refusal.has_value(); });
}

} // namespace

Result OdbcEngine::executeDirect(const QString& sql, const QList<Parameter>& parameters)
{
    if (!session_)
        throw connectionClosedError();
    auto cursor = std::make_unique<OdbcCursor>(session_);
    cursor->execute(sql, parameters);
    return Result(std::move(cursor));
}

Result OdbcEngine::run(const QString& sql, const QList<Parameter>& parameters)
{
    // A prepared statement carries nothing ahead of it: the settings go first.
    if (!pendingSettings_.isEmpty()) {
        executeDirect(pendingSettingsText(), {});
        sentWith(false);
    }
    return executeDirect(sql, parameters);
}

void OdbcEngine::runBatch(const QString& sql)
{
    executeDirect(pendingSettingsText() + sql, {});
    sentWith(false);
}

void OdbcEngine::runSetting(const QString& sql)
{
    pendingSettings_ << sql;
}

Result OdbcEngine::callProcedure(const QString& name, const QList<Parameter>& parameters)
{
    if (pendingSettings_.isEmpty())
        return executeDirect(callStatement(name, parameters.size()), parameters);
    // The settings and the call as one batch: the call's result is its first result set, and
    // its refusal is raised now, as the call's would be.
    if (!session_)
        throw connectionClosedError();
    std::vector<OdbcCursor::Outcome> outcomes;
    {
        OdbcCursor batch(session_);
        outcomes = batch.executeBatch(
            pendingSettingsText() + batchOf({Statement::call(name, parameters)}), parameters);
    }
    for (OdbcCursor::Outcome& o : outcomes)
        if (o.refusal)
            throw *o.refusal;
    sentWith(!parameters.isEmpty());
    if (outcomes.empty())
        return {};
    return std::move(outcomes.front().result);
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
    std::vector<OdbcCursor::Outcome> outcomes =
        batch.executeBatch(pendingSettingsText() + batchOf(statements), parameters);
    sentWith(!parameters.isEmpty() || anyRefused(outcomes));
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
        outcomes =
            batch.executeBatch(pendingSettingsText() + transactionOf(statements), parameters);
        sentWith(!parameters.isEmpty() || anyRefused(outcomes));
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
