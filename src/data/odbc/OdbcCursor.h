#pragma once

#include "OdbcSession.h"

#include "data/Engine.h"

#include <QByteArray>
#include <memory>
#include <optional>
#include <vector>

namespace odbc {

// A parameter's value in the form the driver reads it from, kept until the statement ran.
struct BoundValue {
    QByteArray bytes;
    SQLLEN indicator = 0;
};

} // namespace odbc

// One statement on the connection and the result it is reading.
class OdbcCursor : public Cursor {
public:
    explicit OdbcCursor(std::shared_ptr<OdbcEngine::Session> session);
    ~OdbcCursor() override;
    OdbcCursor(const OdbcCursor&) = delete;
    OdbcCursor& operator=(const OdbcCursor&) = delete;

    void execute(const QString& sql, const QList<Parameter>& parameters);

    // Runs a batch of statements and reads it to its end: each result set held whole, in
    // order, and each refusal in its place. Row counts are passed over. A failure that broke
    // the link is raised at once.
    struct Outcome {
        Result result;
        std::optional<DatabaseError> refusal;
        QList<odbc::Diagnostic> diagnostics;
    };
    std::vector<Outcome> executeBatch(const QString& sql, const QList<Parameter>& parameters);

    void primaryKeysOf(const QString& table);

    const QList<Column>& columns() const override { return columns_; }
    qint64 rowsAffected() override { return rowsAffected_; }
    QVariant value(int column) const override { return row_.value(column); }

    bool next() override;

    // The row of the result set being read in a batch; false after its last row.
    bool fetchInBatch();

    // The values of the fetched row. Columns are read in order: a driver reads each from the
    // stream once.
    void readRow();

    // A connection carries one result at a time: the next statement ends this one.
    void endedByNext();

    // Ends what the server may still send; an unread rest is cancelled, not streamed.
    void finish();

private:
    void check(SQLRETURN rc);

    void bind(SQLUSMALLINT number, const Parameter& parameter, odbc::BoundValue& value);

    // Moves past row counts to the first result set, if there is one.
    void afterExecution(SQLRETURN rc);

    // The current result set of a batch, read whole.
    Result heldResultSet(SQLSMALLINT count);

    void describe(SQLSMALLINT count);

    template <typename T> bool readFixed(SQLUSMALLINT column, SQLSMALLINT cType, T& into);

    // Reads a text or binary value in pieces until the whole of it is in, whatever its length.
    QVariant readLong(SQLUSMALLINT column, bool text);

    QVariant read(SQLUSMALLINT column, SQLSMALLINT sqlType);

    std::shared_ptr<OdbcEngine::Session> session_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::vector<odbc::BoundValue> bound_;
    QList<Column> columns_;
    std::vector<SQLSMALLINT> sqlTypes_;
    QList<QVariant> row_;
    qint64 rowsAffected_ = -1;
    bool finished_ = false;
    bool ended_ = false;
};
