/*
 * Shared parts of the engine layer: the cursors behind a result, the default ways of running
 * several statements, and helpers that build SQL text. A result reads through whichever cursor it
 * owns, so rows held in memory, a kept error and no rows at all look alike to the caller. Both
 * batch methods go through the engine's own run calls, but they treat failure differently: one
 * keeps it in that statement's result, the other undoes the whole batch.
 */
#include "Engine.h"

#include <vector>

// Case is ignored, and when two columns share a name the leftmost wins; -1 means no match.
int Result::columnIndex(const QString& name) const
{
    for (int c = 0; c < columnCount(); ++c)
        if (column(c).name.compare(name, Qt::CaseInsensitive) == 0)
            return c;
    return -1;
}

namespace {

// The rows of a result, read and held on the client.
class HeldCursor : public Cursor {
public:
    explicit HeldCursor(Result& result)
    {
        for (int c = 0; c < result.columnCount(); ++c)
            columns_ << result.column(c);
        while (result.next()) {
            QList<QVariant> row;
            row.reserve(columns_.size());
            for (int c = 0; c < columns_.size(); ++c)
                row << result.value(c);
            rows_.push_back(std::move(row));
        }
        rowsAffected_ = result.rowsAffected();
    }

    const QList<Column>& columns() const override { return columns_; }
    bool next() override { return ++row_ < qsizetype(rows_.size()); }
    QVariant value(int column) const override
    {
        // The row starts at -1, so a value asked for before the first next() or after the last row
        // is null, as is one from a column out of range.
        return row_ >= 0 && row_ < qsizetype(rows_.size()) ? rows_[size_t(row_)].value(column)
                                                           : QVariant();
    }
    qint64 rowsAffected() override { return rowsAffected_; }

private:
    QList<Column> columns_;
    std::vector<QList<QVariant>> rows_;
    qsizetype row_ = -1;
    qint64 rowsAffected_ = -1;
};

// A statement's refusal, kept until its result is read.
class FailedCursor : public Cursor {
public:
    explicit FailedCursor(DatabaseError error)
        : error_(std::move(error))
    {
    }
    const QList<Column>& columns() const override { throw error_; }
    bool next() override { throw error_; }
    QVariant value(int) const override { throw error_; }
    qint64 rowsAffected() override { throw error_; }

private:
    DatabaseError error_;
};

// What a result without a cursor reads as.
class NoRows : public Cursor {
public:
    const QList<Column>& columns() const override { return columns_; }
    bool next() override { return false; }
    QVariant value(int) const override { return {}; }
    qint64 rowsAffected() override { return -1; }

private:
    QList<Column> columns_;
};

} // namespace

Cursor& Result::cursor() const
{
    static NoRows none;
    return cursor_ ? *cursor_ : none;
}

Result Result::failed(const DatabaseError& error)
{
    return Result(std::make_unique<FailedCursor>(error));
}

Result Result::heldWhole(Result& result)
{
    return Result(std::make_unique<HeldCursor>(result));
}

// Results keep the order of the statements: if the second of three is refused, three results still
// come back and the second throws when read. A lost connection instead ends the batch, and the
// results gathered so far are dropped.
std::vector<Result> Engine::runTogether(const QList<Statement>& statements)
{
    std::vector<Result> results;
    for (const Statement& s : statements) {
        try {
            results.push_back(s.procedure ? callProcedure(s.sql, s.parameters)
                                          : run(s.sql, s.parameters));
        } catch (const DatabaseError& e) {
            if (connectionLost())
                throw;
            results.push_back(Result::failed(e));
        }
    }
    return results;
}

void Engine::runTransaction(const QList<Statement>& statements)
{
    beginTransaction();
    try {
        for (const Statement& s : statements) {
            const qint64 changed = run(s.sql, s.parameters).rowsAffected();
            // Only an exact count of 0 fails, and only for a statement that carries a text for it;
            // a count of -1 passes.
            if (changed == 0 && !s.noRowText.isEmpty())
                throw DatabaseError(s.noRowText, DatabaseError::Cause::NoRowToWrite);
        }
        commit();
    } catch (const DatabaseError&) {
        // A lost connection gets no rollback call; either way the first error goes on to the
        // caller.
        if (!connectionLost()) {
            try {
                rollback();
            } catch (const DatabaseError&) {
                // The failure that led here is what the caller needs to see.
            }
        }
        throw;
    }
}

DatabaseError connectionClosedError()
{
    return DatabaseError(
        QStringLiteral("Соединение с базой данных не открыто. Войдите в программу заново."));
}

// "Load;1" gives "Load"; a name without a semicolon comes back unchanged.
QString bareProcedureName(const QString& name)
{
    const qsizetype semicolon = name.indexOf(u';');
    return semicolon < 0 ? name : name.left(semicolon);
}

// Doubling the closing bracket keeps it inside the name: "a]b" becomes "[a]]b]". A dot is quoted
// too, so "x.y" becomes the single name "[x.y]".
QString quotedName(const QString& name)
{
    QString escaped = name;
    escaped.replace(u']', QLatin1String("]]"));
    return u'[' + escaped + u']';
}

QString insertStatement(const QString& table, const QStringList& columns)
{
    if (columns.isEmpty())
        return QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(quotedName(table));
    QStringList names;
    QStringList marks;
    for (const QString& c : columns) {
        names << quotedName(c);
        marks << QStringLiteral("?");
    }
    // One arg() call fills all three places in a single pass, so a "%2" inside a table or column
    // name stays as text. Values must be bound in the order of the columns.
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(quotedName(table), names.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
}
