#include "PostgresCursor.h"

#include <QDateTime>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace postgresql {

namespace {

FieldType fieldTypeOf(Oid type)
{
    switch (type) {
    case kBool:
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
        return FieldType::Integer;
    case kFloat4:
    case kFloat8:
    case kNumeric:
        return FieldType::Float;
    case kTimestamp:
    case kTimestampTz:
        return FieldType::DateTime;
    case kDate:
        return FieldType::Date;
    default:
        return FieldType::Text;
    }
}

// "2026-03-02 10:30:00.123456" as DateStyle ISO writes it; the time zone of a timestamptz
// is dropped with the fraction beyond milliseconds.
QDateTime dateTimeFromText(const QByteArray& text)
{
    const QDate date = QDate::fromString(QString::fromLatin1(text.left(10)), Qt::ISODate);
    if (!date.isValid())
        return {};
    if (text.size() < 19)
        return date.startOfDay();
    const QTime seconds = QTime::fromString(QString::fromLatin1(text.mid(11, 8)), Qt::ISODate);
    int msec = 0;
    if (text.size() > 20 && text[19] == '.') {
        QByteArray fraction = text.mid(20, 3);
        while (fraction.size() < 3)
            fraction.append('0');
        bool digits = false;
        msec = fraction.toInt(&digits);
        if (!digits)
            msec = 0;
    }
    return QDateTime(date, seconds.addMSecs(msec));
}

QVariant valueFromText(const char* data, int length, Oid type)
{
    const QByteArray text = QByteArray::fromRawData(data, length);
    switch (type) {
    case kBool:
        return QVariant::fromValue<qint64>(text == "t" ? 1 : 0);
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
        return QVariant::fromValue<qint64>(text.toLongLong());
    case kFloat4:
    case kFloat8:
    case kNumeric:
        return QString::fromLatin1(text).toDouble();
    case kTimestamp:
    case kTimestampTz:
        if (QDateTime dt = dateTimeFromText(text); dt.isValid())
            return dt;
        return {};
    case kDate:
        if (QDate d = QDate::fromString(QString::fromLatin1(text), Qt::ISODate); d.isValid())
            return d;
        return {};
    case kBytea: {
        size_t size = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &size);
        if (!bytes)
            throw DatabaseError(kOutOfMemoryText);
        QByteArray value(reinterpret_cast<const char*>(bytes), qsizetype(size));
        PQfreemem(bytes);
        return value;
    }
    default:
        return QString::fromUtf8(text);
    }
}

// The rows of one statement, read forward: a result held whole, or a statement whose rows
// arrive one by one as the cursor moves (libpq's single-row mode), so that a reader who
// wants the first rows of a large result does not wait for, nor hold, the rest.
class PostgresCursor : public Cursor, private LiveRows {
public:
    using Session = PostgresEngine::Session;
    // Rows of a dropped read that are read and dropped before the server is told to drop the
    // rest: a cancel costs the server a process of its own (about a millisecond), more than
    // a few hundred rows cost the link.
    static constexpr int kRowsBeforeCancel = 1000;

    // A result read whole.
    PostgresCursor(std::shared_ptr<Session> session, ResultHandle result, Oid resultTable)
        : session_(std::move(session))
    {
        const PGresult* r = result.get();
        keepRowsAffected(result.get());
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            return;
        held_.push_back(std::move(result));
        describe(r, resultTable);
    }

    // The statement just sent on the session, read as the cursor moves. `cancellable`: a read
    // outside a transaction, whose rest the server is told to drop when the cursor goes
    // first. Throws the statement's failure when it fails before its first row.
    PostgresCursor(std::shared_ptr<Session> session, Oid resultTable, bool cancellable,
                   bool inTransaction)
        : session_(std::move(session))
        , streaming_(true)
        , cancellable_(cancellable)
        , inTransaction_(inTransaction)
    {
        session_->streaming = this;
        try {
            ResultHandle first = pull();
            if (!first)
                throw *std::exchange(failure_, std::nullopt);
            const PGresult* r = first.get();
            const ExecStatusType status = PQresultStatus(r);
            if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK)
                return;
            held_.push_back(std::move(first));
            describe(r, resultTable);
        } catch (...) {
            if (streaming_)
                abandon();
            throw;
        }
    }

    ~PostgresCursor() override
    {
        if (streaming_)
            abandon();
    }

    PostgresCursor(const PostgresCursor&) = delete;
    PostgresCursor& operator=(const PostgresCursor&) = delete;

    const QList<Column>& columns() const override { return columns_; }

    qint64 rowsAffected() override
    {
        // Told with the statement's end.
        holdRest();
        return rowsAffected_;
    }

    bool next() override
    {
        if (chunk_ && row_ + 1 < PQntuples(chunk_.get())) {
            ++row_;
            return true;
        }
        chunk_.reset();
        row_ = -1;
        for (;;) {
            ResultHandle r = noResult();
            if (!held_.empty()) {
                r = std::move(held_.front());
                held_.pop_front();
            } else if (streaming_) {
                r = pull();
            }
            if (!r)
                break;
            if (PQntuples(r.get()) > 0) {
                chunk_ = std::move(r);
                row_ = 0;
                return true;
            }
        }
        // A failure after the rows before it is raised where the reader reaches it.
        if (failure_)
            throw *std::exchange(failure_, std::nullopt);
        return false;
    }

    QVariant value(int column) const override
    {
        if (!chunk_ || column < 0 || column >= columns_.size() ||
            PQgetisnull(chunk_.get(), row_, column))
            return {};
        return valueFromText(PQgetvalue(chunk_.get(), row_, column),
                             PQgetlength(chunk_.get(), row_, column), types_[size_t(column)]);
    }

private:
    void describe(const PGresult* r, Oid resultTable)
    {
        for (int c = 0; c < PQnfields(r); ++c) {
            const Oid type = PQftype(r, c);
            Column column{QString::fromUtf8(PQfname(r, c)), fieldTypeOf(type), 0, false};
            const int modifier = PQfmod(r, c);
            if ((type == kVarchar || type == kBpchar) && modifier >= 4)
                column.size = modifier - 4;
            columns_.append(column);
            types_.push_back(type);
        }
        // The catalog may have to be asked, which holds the rest of the rows first.
        for (int c = 0; c < columns_.size(); ++c) {
            if (columns_[c].type != FieldType::Integer)
                continue;
            Oid table = PQftable(r, c);
            int number = PQftablecol(r, c);
            if (table == InvalidOid && resultTable != InvalidOid) {
                table = resultTable;
                number = 0;
            }
            if (table != InvalidOid && session_->isIdentityColumn(table, number, columns_[c].name))
                columns_[c].type = FieldType::AutoIncrement;
        }
    }

    void keepRowsAffected(PGresult* r)
    {
        const char* changed = PQcmdTuples(r);
        if (changed && *changed)
            rowsAffected_ = QByteArray(changed).toLongLong();
    }

    // The next answer of the statement; null at its end, or at its failure, which failure_
    // then holds. The connection is free again once the statement has ended.
    ResultHandle pull()
    {
        PGconn* conn = session_->conn;
        ResultHandle r(PQgetResult(conn), &PQclear);
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_SINGLE_TUPLE) {
            ++session_->rowsReceived;
            return r;
        }
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY)
            keepRowsAffected(r.get());
        else
            failure_ = session_->failureOf(r.get());
        if (r)
            while (PGresult* more = PQgetResult(conn))
                PQclear(more);
        endStream();
        return failure_ ? noResult() : std::move(r);
    }

    void holdRest() override
    {
        ResultHandle rows = noResult();
        bool full = false;
        while (streaming_) {
            ResultHandle r = pull();
            if (!r || full || PQntuples(r.get()) == 0)
                continue;
            // One result for all of them: a row's own result costs a block of its own.
            if (!rows)
                rows.reset(PQcopyResult(r.get(), PG_COPYRES_ATTRS));
            full = !rows || !appendRows(rows.get(), r.get());
        }
        if (rows)
            held_.push_back(std::move(rows));
        if (full)
            failure_ = DatabaseError(kOutOfMemoryText);
    }

    // The reader has had enough: what has arrived is dropped, and up to kRowsBeforeCancel rows
    // more; when the statement is still under way, the server is told to drop the rest of a
    // read outside a transaction, and whatever still arrives is dropped unread. Inside a
    // transaction the statement runs to its end, so that the transaction goes on; a failure there
    // is raised by the session's next statement.
    void abandon() noexcept
    {
        try {
            PGconn* conn = session_->conn;
            // A statement whose end has arrived already, or is near, needs no cancel.
            bool ended = false;
            if (PQconsumeInput(conn) == 1)
                while (!ended && !PQisBusy(conn)) {
                    PGresult* r = PQgetResult(conn);
                    ended = !r;
                    if (r)
                        drop(r, false);
                }
            for (int rows = 0; !ended && rows < kRowsBeforeCancel; ++rows) {
                PGresult* r = PQgetResult(conn);
                ended = !r;
                if (r)
                    drop(r, false);
            }
            if (!ended) {
                char why[256];
                const bool cancelled = cancellable_ && session_->cancel &&
                                       PQcancel(session_->cancel, why, int(sizeof why)) == 1;
                while (PGresult* r = PQgetResult(conn))
                    drop(r, cancelled);
            }
        } catch (...) {
            // Only memory can fail here; the connection is drained either way.
        }
        endStream();
    }

    // One answer of a dropped statement.
    void drop(PGresult* r, bool cancelled)
    {
        const ResultHandle answer(r, &PQclear);
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_SINGLE_TUPLE) {
            ++session_->rowsReceived;
        } else if (status == PGRES_FATAL_ERROR) {
            // The cancelled statement's own end is no failure.
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            const bool ours = cancelled && state && qstrcmp(state, "57014") == 0;
            std::optional<DatabaseError> failure = ours ? std::nullopt : session_->failureOf(r);
            if (failure && inTransaction_ && !session_->abandonedFailure)
                session_->abandonedFailure = failure;
        }
    }

    void endStream()
    {
        if (streaming_)
            session_->statementEnded();
        streaming_ = false;
        if (session_->streaming == this)
            session_->streaming = nullptr;
    }

    std::shared_ptr<Session> session_;
    QList<Column> columns_;
    std::vector<Oid> types_;
    // The answer that holds the current row, and the answers read but not reached yet.
    ResultHandle chunk_{nullptr, &PQclear};
    int row_ = -1;
    std::deque<ResultHandle> held_;
    // The statement's failure after the rows held, raised when the reader reaches it.
    std::optional<DatabaseError> failure_;
    bool streaming_ = false;
    bool cancellable_ = false;
    bool inTransaction_ = false;
    qint64 rowsAffected_ = -1;
};

} // namespace

Result heldResult(const std::shared_ptr<PostgresEngine::Session>& session, ResultHandle result,
                  Oid resultTable)
{
    return Result(std::make_unique<PostgresCursor>(session, std::move(result), resultTable));
}

Result streamed(const std::shared_ptr<PostgresEngine::Session>& session, const QString& sql,
                const QList<Parameter>& parameters, Oid resultTable, bool read)
{
    session->settle();
    const bool inTransaction = PQtransactionStatus(session->conn) != PQTRANS_IDLE;
    for (int attempt = 0;; ++attempt) {
        session->send(sql, parameters);
        try {
            return Result(std::make_unique<PostgresCursor>(session, resultTable,
                                                           read && !inTransaction, inTransaction));
        } catch (const DatabaseError&) {
            // A statement whose prepared form went stale failed before it ran: outside a
            // transaction it runs again, prepared anew. Inside one, the failure ended the
            // transaction, and the clerk repeats the step.
            if (inTransaction || attempt > 0 || !session->stalePlanMet())
                throw;
        }
    }
}

} // namespace postgresql
