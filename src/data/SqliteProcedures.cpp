#include "SqliteProcedures.h"

#include "Engine.h"
#include "Error.h"

#include <functional>
#include <map>

namespace {

using Procedure = std::function<QSqlQuery(const Engine&, QSqlDatabase&, const QList<Parameter>&)>;

struct ProcedureDefinition {
    int parameterCount;
    Procedure body;
};

// GET_MARK_MAG @id_mark_mag: the grade record with that id, every column of mark_mag.
QSqlQuery getMarkMag(const Engine& engine, QSqlDatabase& db, const QList<Parameter>& parameters)
{
    return engine.runOn(db, QStringLiteral("SELECT * FROM mark_mag WHERE id_mark_mag = ?"),
                        {Parameter{parameters[0].value, FieldType::Integer}});
}

const std::map<QString, ProcedureDefinition>& procedures()
{
    static const std::map<QString, ProcedureDefinition> all = {
        {QStringLiteral("get_mark_mag"), {1, getMarkMag}},
    };
    return all;
}

} // namespace

QSqlQuery callSqliteProcedure(const Engine& engine, QSqlDatabase& db, const QString& name,
                              const QList<Parameter>& parameters)
{
    const auto found = procedures().find(name.toLower());
    if (found == procedures().end())
        throw DatabaseError(QStringLiteral("Could not find stored procedure '%1'.").arg(name));
    const ProcedureDefinition& procedure = found->second;
    if (parameters.size() > procedure.parameterCount)
        throw DatabaseError(
            QStringLiteral("Procedure or function %1 has too many arguments specified.").arg(name));
    QList<Parameter> arguments = parameters;
    // Parameters left out are NULL, like parameters with a NULL default on SQL Server.
    while (arguments.size() < procedure.parameterCount)
        arguments << Parameter::null(FieldType::Text);
    return procedure.body(engine, db, arguments);
}
