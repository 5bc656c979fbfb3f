#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

// The T-SQL that ZEM 19 and its administrators send, in the form the embedded engine reads:
// the one place where the two dialects meet.
namespace tsql {

// A statement of a batch: either a session setting or a statement for the embedded engine.
struct Statement {
    enum class Kind {
        Query,         // `sql` for the embedded engine, its parameters named in order
        SetDateFormat, // `setting` holds dmy, mdy, ...
        SetNoCount,    // `setting` holds ON or OFF
        SetXactAbort,  // `setting` holds ON or OFF
        SetOther,      // a setting the test server accepts and does not model
        Execute,       // EXEC of the procedure `sql`, its arguments the parameters named
        ThrowIfNoRows, // IF @@ROWCOUNT = 0 THROW `error`, `setting`, `errorState`
    };
    Kind kind = Kind::Query;
    QString sql;
    QString setting;
    // The parameter names ("@P1", "@id") in the order their "?" stand in `sql`; a name used
    // twice stands twice. For EXEC, an argument written as a literal has an empty name here and
    // its value in `literals` at the same position.
    QStringList parameters;
    QVariantList literals;
    int error = 0;
    int errorState = 0;
};

// Splits a batch at the semicolons outside literals, names and comments; empty statements
// are dropped.
QStringList split(const QString& batch);

// One statement of T-SQL as the embedded engine reads it.
Statement translate(const QString& statement);

// The parameter names of an sp_executesql declaration ("@P1 int, @P2 nvarchar(4000)").
QStringList declaredParameters(const QString& declaration);

} // namespace tsql
