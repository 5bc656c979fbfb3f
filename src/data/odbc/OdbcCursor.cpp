#include "OdbcCursor.h"

#include <QDateTime>
#include <algorithm>
#include <cstdint>

using namespace odbc;

namespace {

// The longest text that SQL Server declares as nvarchar(n); a longer one is nvarchar(max).
constexpr qsizetype kLongestNvarchar = 4000;

FieldType fieldTypeOf(SQLSMALLINT sqlType)
{
    switch (sqlType) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
        return FieldType::Integer;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
        return FieldType::Float;
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
        return FieldType::DateTime;
    case SQL_TYPE_DATE:
        return FieldType::Date;
    default:
        return FieldType::Text;
    }
}

bool isTextType(SQLSMALLINT sqlType)
{
    switch (sqlType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
        return true;
    default:
        return false;
    }
}

bool isBinaryType(SQLSMALLINT sqlType)
{
    return sqlType == SQL_BINARY || sqlType == SQL_VARBINARY || sqlType == SQL_LONGVARBINARY;
}

} // namespace

OdbcCursor::OdbcCursor(std::shared_ptr<OdbcEngine::Session> session)
    : session_(std::move(session))
{
    if (session_->active)
        session_->active->endedByNext();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, session_->dbc, &stmt_)))
        throw session_->failure(SQL_HANDLE_DBC, session_->dbc);
    session_->active = this;
    SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(SQLULEN(kStatementTimeoutSeconds)), 0);
}

OdbcCursor::~OdbcCursor()
{
    finish();
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

void OdbcCursor::execute(const QString& sql, const QList<Parameter>& parameters)
{
    bound_.resize(size_t(parameters.size()));
    for (int i = 0; i < parameters.size(); ++i)
        bind(SQLUSMALLINT(i + 1), parameters[i], bound_[size_t(i)]);
    // Without parameters the statement goes as a plain batch, so a SET in it lasts.
    QString text = sql;
    afterExecution(SQLExecDirectW(stmt_, wide(text), SQL_NTS));
}

std::vector<OdbcCursor::Outcome> OdbcCursor::executeBatch(const QString& sql,
                                                          const QList<Parameter>& parameters)
{
    bound_.resize(size_t(parameters.size()));
    for (int i = 0; i < parameters.size(); ++i)
        bind(SQLUSMALLINT(i + 1), parameters[i], bound_[size_t(i)]);
    std::vector<Outcome> outcomes;
    QString text = sql;
    SQLRETURN rc = SQLExecDirectW(stmt_, wide(text), SQL_NTS);
    for (;;) {
        if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
            Outcome refused;
            refused.diagnostics = diagnosticsOf(SQL_HANDLE_STMT, stmt_);
            for (const Diagnostic& d : refused.diagnostics)
                session_->linkFailed |= breaksTheLink(d);
            refused.refusal = failureOf(refused.diagnostics);
            if (session_->linkFailed) {
                finish();
                throw *refused.refusal;
            }
            outcomes.push_back(std::move(refused));
        } else if (rc != SQL_NO_DATA) {
            SQLSMALLINT count = 0;
            check(SQLNumResultCols(stmt_, &count));
            if (count > 0)
                outcomes.push_back({heldResultSet(count), std::nullopt, {}});
        }
        rc = SQLMoreResults(stmt_);
        if (rc == SQL_NO_DATA)
            break;
    }
    finish();
    return outcomes;
}

void OdbcCursor::primaryKeysOf(const QString& table)
{
    QString name = table;
    afterExecution(SQLPrimaryKeysW(stmt_, nullptr, 0, nullptr, 0, wide(name), SQL_NTS));
}

bool OdbcCursor::next()
{
    if (ended_)
        throw DatabaseError(QStringLiteral("Ответ базы данных не дочитан: тем временем по "
                                           "соединению ушёл другой запрос. Обратитесь к "
                                           "разработчикам программы."));
    if (finished_ || columns_.isEmpty())
        return false;
    const SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) {
        finish();
        return false;
    }
    check(rc);
    readRow();
    return true;
}

bool OdbcCursor::fetchInBatch()
{
    const SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA)
        return false;
    check(rc);
    readRow();
    return true;
}

void OdbcCursor::readRow()
{
    row_.clear();
    for (int c = 0; c < columns_.size(); ++c)
        row_.append(read(SQLUSMALLINT(c + 1), sqlTypes_[size_t(c)]));
}

void OdbcCursor::endedByNext()
{
    ended_ = !finished_;
    finish();
}

void OdbcCursor::finish()
{
    if (finished_)
        return;
    finished_ = true;
    SQLCancel(stmt_);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    if (session_->active == this)
        session_->active = nullptr;
}

void OdbcCursor::check(SQLRETURN rc)
{
    if (!SQL_SUCCEEDED(rc)) {
        DatabaseError error = session_->failure(SQL_HANDLE_STMT, stmt_);
        finish();
        throw error;
    }
}

void OdbcCursor::bind(SQLUSMALLINT number, const Parameter& parameter, BoundValue& value)
{
    const QVariant v = normalizedValue(parameter.value, parameter.type);
    const bool null = v.isNull();
    SQLSMALLINT cType = SQL_C_WCHAR;
    SQLSMALLINT sqlType = SQL_WVARCHAR;
    SQLULEN size = 1;
    SQLSMALLINT digits = 0;
    switch (parameter.type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement: {
        const qint64 n = null ? 0 : v.toLongLong();
        if (n >= INT32_MIN && n <= INT32_MAX) {
            const SQLINTEGER i = SQLINTEGER(n);
            value.bytes = QByteArray(reinterpret_cast<const char*>(&i), sizeof i);
            cType = SQL_C_SLONG;
            sqlType = SQL_INTEGER;
            size = 10;
        } else {
            const SQLBIGINT b = n;
            value.bytes = QByteArray(reinterpret_cast<const char*>(&b), sizeof b);
            cType = SQL_C_SBIGINT;
            sqlType = SQL_BIGINT;
            size = 19;
        }
        break;
    }
    case FieldType::Float: {
        const double d = null ? 0 : v.toDouble();
        value.bytes = QByteArray(reinterpret_cast<const char*>(&d), sizeof d);
        cType = SQL_C_DOUBLE;
        sqlType = SQL_DOUBLE;
        size = 15;
        break;
    }
    case FieldType::DateTime: {
        const QDateTime dt = null ? QDateTime() : v.toDateTime();
        SQL_TIMESTAMP_STRUCT t = {};
        t.year = SQLSMALLINT(dt.date().year());
        t.month = SQLUSMALLINT(dt.date().month());
        t.day = SQLUSMALLINT(dt.date().day());
        t.hour = SQLUSMALLINT(dt.time().hour());
        t.minute = SQLUSMALLINT(dt.time().minute());
        t.second = SQLUSMALLINT(dt.time().second());
        t.fraction = SQLUINTEGER(dt.time().msec()) * 1000000u;
        value.bytes = QByteArray(reinterpret_cast<const char*>(&t), sizeof t);
        cType = SQL_C_TYPE_TIMESTAMP;
        sqlType = SQL_TYPE_TIMESTAMP;
        size = 23;
        digits = 3;
        break;
    }
    case FieldType::Date: {
        const QDate date = null ? QDate() : v.toDateTime().date();
        SQL_DATE_STRUCT d = {};
        d.year = SQLSMALLINT(date.year());
        d.month = SQLUSMALLINT(date.month());
        d.day = SQLUSMALLINT(date.day());
        value.bytes = QByteArray(reinterpret_cast<const char*>(&d), sizeof d);
        cType = SQL_C_TYPE_DATE;
        sqlType = SQL_TYPE_DATE;
        size = 10;
        break;
    }
    case FieldType::Text: {
        const QString text = null ? QString() : v.toString();
        value.bytes = QByteArray(reinterpret_cast<const char*>(text.utf16()),
                                 text.size() * qsizetype(sizeof(SQLWCHAR)));
        size = SQLULEN(std::max<qsizetype>(text.size(), 1));
        if (text.size() > kLongestNvarchar)
            sqlType = SQL_WLONGVARCHAR;
        break;
    }
    }
    value.indicator = null ? SQL_NULL_DATA : SQLLEN(value.bytes.size());
    // The driver reads from the buffer when the statement runs; a text's needs room for a
    // terminator some drivers look for.
    value.bytes.append(char(0)).append(char(0));
    check(SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, cType, sqlType, size, digits,
                           value.bytes.data(), SQLLEN(value.bytes.size()), &value.indicator));
}

void OdbcCursor::afterExecution(SQLRETURN rc)
{
    for (;;) {
        if (rc == SQL_NO_DATA) {
            // A searched update or delete that found no row.
            if (rowsAffected_ < 0)
                rowsAffected_ = 0;
        } else {
            check(rc);
        }
        SQLSMALLINT count = 0;
        check(SQLNumResultCols(stmt_, &count));
        if (count > 0) {
            describe(count);
            return;
        }
        SQLLEN changed = -1;
        if (rc != SQL_NO_DATA && SQL_SUCCEEDED(SQLRowCount(stmt_, &changed)) && changed >= 0 &&
            rowsAffected_ < 0)
            rowsAffected_ = changed;
        rc = SQLMoreResults(stmt_);
        if (rc == SQL_NO_DATA) {
            finish();
            return;
        }
    }
}

Result OdbcCursor::heldResultSet(SQLSMALLINT count)
{
    columns_.clear();
    sqlTypes_.clear();
    describe(count);
    class CurrentSet : public Cursor {
    public:
        explicit CurrentSet(OdbcCursor& cursor)
            : cursor_(cursor)
        {
        }
        const QList<Column>& columns() const override { return cursor_.columns_; }
        bool next() override { return cursor_.fetchInBatch(); }
        QVariant value(int column) const override { return cursor_.row_.value(column); }
        qint64 rowsAffected() override { return -1; }

    private:
        OdbcCursor& cursor_;
    };
    Result current(std::make_unique<CurrentSet>(*this));
    Result held = Result::heldWhole(current);
    columns_.clear();
    sqlTypes_.clear();
    return held;
}

void OdbcCursor::describe(SQLSMALLINT count)
{
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT sqlType = 0;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = 0;
        check(
            SQLDescribeColW(stmt_, c, name, 256, &nameLength, &sqlType, &size, &digits, &nullable));
        Column column{fromWide(name, std::min<SQLSMALLINT>(nameLength, 255)), fieldTypeOf(sqlType),
                      isTextType(sqlType) ? int(size) : 0, false};
        if (column.type == FieldType::Integer) {
            SQLLEN identity = SQL_FALSE;
            if (SQL_SUCCEEDED(SQLColAttributeW(stmt_, c, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0,
                                               nullptr, &identity)) &&
                identity == SQL_TRUE)
                column.type = FieldType::AutoIncrement;
        }
        column.dateAsText = session_->datesAsText && isTextType(sqlType);
        columns_.append(column);
        sqlTypes_.push_back(sqlType);
    }
}

template <typename T> bool OdbcCursor::readFixed(SQLUSMALLINT column, SQLSMALLINT cType, T& into)
{
    SQLLEN indicator = 0;
    check(SQLGetData(stmt_, column, cType, &into, sizeof into, &indicator));
    return indicator != SQL_NULL_DATA;
}

QVariant OdbcCursor::readLong(SQLUSMALLINT column, bool text)
{
    QByteArray value(0, Qt::Uninitialized);
    char piece[2048];
    const SQLLEN terminator = text ? SQLLEN(sizeof(SQLWCHAR)) : 0;
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt_, column, text ? SQL_C_WCHAR : SQL_C_BINARY, piece,
                                        sizeof piece, &indicator);
        if (rc == SQL_NO_DATA)
            break;
        check(rc);
        if (indicator == SQL_NULL_DATA)
            return {};
        const SQLLEN room = SQLLEN(sizeof piece) - terminator;
        const SQLLEN got = indicator == SQL_NO_TOTAL || indicator > room
                               ? room - (text ? room % SQLLEN(sizeof(SQLWCHAR)) : 0)
                               : indicator;
        value.append(piece, got);
        if (rc == SQL_SUCCESS)
            break;
    }
    if (!text)
        return value;
    return QString(reinterpret_cast<const QChar*>(value.constData()),
                   value.size() / qsizetype(sizeof(SQLWCHAR)));
}

QVariant OdbcCursor::read(SQLUSMALLINT column, SQLSMALLINT sqlType)
{
    switch (fieldTypeOf(sqlType)) {
    case FieldType::Integer:
    case FieldType::AutoIncrement:
        if (SQLBIGINT n = 0; readFixed(column, SQL_C_SBIGINT, n))
            return QVariant::fromValue<qint64>(n);
        return {};
    case FieldType::Float:
        if (double d = 0; readFixed(column, SQL_C_DOUBLE, d))
            return d;
        return {};
    case FieldType::DateTime:
        if (SQL_TIMESTAMP_STRUCT t{}; readFixed(column, SQL_C_TYPE_TIMESTAMP, t))
            return QDateTime(QDate(t.year, t.month, t.day),
                             QTime(t.hour, t.minute, t.second, int(t.fraction / 1000000)));
        return {};
    case FieldType::Date:
        if (SQL_DATE_STRUCT d{}; readFixed(column, SQL_C_TYPE_DATE, d))
            return QDate(d.year, d.month, d.day);
        return {};
    case FieldType::Text:
        break;
    }
    return readLong(column, !isBinaryType(sqlType));
}
