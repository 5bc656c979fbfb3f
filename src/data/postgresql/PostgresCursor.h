#pragma once

#include "PostgresSession.h"

#include "data/Engine.h"

#include <memory>

namespace postgresql {

// A result read whole, as a cursor over its rows. `resultTable`: the table whose rows a
// set-returning function hands back; InvalidOid for any other statement.
Result heldResult(const std::shared_ptr<PostgresEngine::Session>& session, ResultHandle result,
                  Oid resultTable);

// Sends a statement on the session, its rows read as the cursor moves. `read`: a statement
// that only reads.
Result streamed(const std::shared_ptr<PostgresEngine::Session>& session, const QString& sql,
                const QList<Parameter>& parameters, Oid resultTable, bool read);

} // namespace postgresql
