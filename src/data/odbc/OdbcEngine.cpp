#include "OdbcEngine.h"

#include "data/Error.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the wide ODBC API speaks UTF-16");

namespace {

// SQL Server's errors for a second equal value: of a primary key or unique constraint, and of
// a unique index.
constexpr SQLINTEGER kDuplicateKeyInConstraint = 2627;
constexpr SQLINTEGER kDuplicateKeyInIndex = 2601;
// "Lock request time out period exceeded."
constexpr SQLINTEGER kLockTimeout = 1222;
// SQL Server's own English notice after an error that a trigger raised, which says nothing
// to a clerk beyond the trigger's text.
constexpr SQLINTEGER kTriggerEndedTheBatch = 3616;
// The error that a transaction of writes raises itself when a statement that must change a
// row changed none (a number of the range SQL Server leaves to applications).
constexpr SQLINTEGER kNoRowChanged = 50117;
// The longest text that SQL Server declares as nvarchar(n); a longer one is nvarchar(max).
constexpr qsizetype kLongestNvarchar = 4000;

const QString kLockTimeoutText = QStringLiteral(
    "Данные заняты другим рабочим местом дольше %1 с, и этот шаг не выполнен. Повторите его "
    "через минуту; если занято и дальше, выясните, какое рабочее место их держит (%2).");
const QString kStatementTimeoutText = QStringLiteral(
    "Сервер базы данных не ответил за %1 с, и этот шаг не выполнен. Повторите его позже; если "
    "сервер молчит и дальше, сообщите администратору (%2).");
const QString kUnsafeValueText = QStringLiteral(
    "В %1 подключения к SQL Server есть знак «%2», который драйвер %3 передать не может. "
    "Задайте %1 без этого знака и запишите файл настроек заново.");

// What the sign-in tells when SQL Server cannot be signed in to; the driver's own words follow
// in brackets.
const QString kServerUnreachableText = QStringLiteral(
    "Сервер базы данных «%1» сейчас недоступен с этого рабочего места (%2). Проверьте, что "
    "сервер работает и сеть до него в порядке, и повторите попытку; если не выходит, обратитесь "
    "к администратору.");
const QString kUntrustedServerText = QStringLiteral(
    "Сервер базы данных «%1» не прошёл проверку шифрованного подключения: его сертификату это "
    "рабочее место не доверяет, или сервер не шифрует подключение (%2). Обратитесь к "
    "администратору: сертификат сервера нужно сделать доверенным на этом рабочем месте.");
const QString kLoginRefusedText = QStringLiteral(
    "Сервер базы данных «%1» не принял логин подключения или его пароль: логин не заведён, "
    "заблокирован, или пароль сменился (%2). Обратитесь к администратору.");
const QString kNoDatabaseText = QStringLiteral(
    "На сервере «%1» нет базы данных «%2», или этому логину она недоступна (%3). Проверьте имя "
    "базы данных в файле настроек; если оно верно, обратитесь к администратору.");

// SQL Server's refusals of a login: a login or password it does not know, and a database that
// is missing or closed to the login.
constexpr SQLINTEGER kLoginFailed = 18456;
constexpr SQLINTEGER kCannotOpenDatabase = 4060;

std::atomic<bool> encryptionRequired{true};

const SQLWCHAR* wide(const QString& text)
{
    return reinterpret_cast<const SQLWCHAR*>(text.utf16());
}

QString fromWide(const SQLWCHAR* text, qsizetype length)
{
    return QString(reinterpret_cast<const QChar*>(text), length);
}

QString braced(const QString& value)
{
    QString escaped = value;
    escaped.replace(u'}', QLatin1String("}}"));
    return u'{' + escaped + u'}';
}

struct Diagnostic {
    QString state;
    SQLINTEGER native = 0;
    QString message;
};

// Every diagnostic record of a handle, in order.
QList<Diagnostic> diagnosticsOf(SQLSMALLINT handleType, SQLHANDLE handle)
{
    QList<Diagnostic> records;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLINTEGER native = 0;
        std::vector<SQLWCHAR> message(512);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, record, state, &native, message.data(),
                                      SQLSMALLINT(message.size()), &length);
        if (SQL_SUCCEEDED(rc) && length >= SQLSMALLINT(message.size())) {
            message.resize(size_t(length) + 1);
            rc = SQLGetDiagRecW(handleType, handle, record, state, &native, message.data(),
                                SQLSMALLINT(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc))
            break;
        records.append(
            {fromWide(state, SQL_SQLSTATE_SIZE), native,
             fromWide(message.data(), std::min<qsizetype>(length, message.size() - 1)).trimmed()});
    }
    return records;
}

// Whether a diagnostic says that the link to the server broke: class 08, or the driver's own
// general error without a server's number, which is how FreeTDS reports the first write to
// a server that has gone (a server's own refusal always carries its number).
bool breaksTheLink(const Diagnostic& d)
{
    return d.state.startsWith(QLatin1String("08")) || (d.state == u"HY000" && d.native == 0);
}

// The error for a failed call: the texts of all its records, what kind of refusal it was, and
// a clerk's text where waiting was what failed.
DatabaseError failureOf(const QList<Diagnostic>& records)
{
    QStringList texts;
    bool duplicateKey = false;
    bool lockTimeout = false;
    bool statementTimeout = false;
    for (const Diagnostic& d : records) {
        if (!d.message.isEmpty() && !texts.contains(d.message) && d.native != kTriggerEndedTheBatch)
            texts << d.message;
        duplicateKey |= d.native == kDuplicateKeyInConstraint || d.native == kDuplicateKeyInIndex;
        lockTimeout |= d.native == kLockTimeout;
        statementTimeout |= d.state == u"HYT00" || d.state == u"HYT01";
    }
    QString text = texts.isEmpty() ? QStringLiteral("Драйвер ODBC сообщил об ошибке без текста.")
                                   : texts.join(u' ');
    if (lockTimeout)
        text = kLockTimeoutText.arg(OdbcEngine::kLockTimeoutMs / 1000).arg(text);
    else if (statementTimeout)
        text = kStatementTimeoutText.arg(kStatementTimeoutSeconds).arg(text);
    return DatabaseError(text, duplicateKey ? DatabaseError::Cause::DuplicateKey
                                            : DatabaseError::Cause::Other);
}

// The failure of a sign-in told as the clerk can act on it.
DatabaseError signInFailureOf(const QList<Diagnostic>& records,
                              const ConnectionParameters& parameters)
{
    QStringList texts;
    for (const Diagnostic& d : records)
        if (!d.message.isEmpty() && !texts.contains(d.message))
            texts << d.message;
    const QString engineText = texts.join(u' ');
    bool refusedLogin = false;
    bool noDatabase = false;
    bool untrusted = false;
    static const QRegularExpression tls(QStringLiteral("SSL|TLS|certificate|encrypt"),
                                        QRegularExpression::CaseInsensitiveOption);
    for (const Diagnostic& d : records) {
        refusedLogin |= d.native == kLoginFailed || d.state == u"28000";
        noDatabase |= d.native == kCannotOpenDatabase;
        untrusted |= d.message.contains(tls);
    }
    const QString server = parameters.dataSource();
    if (noDatabase)
        return DatabaseError(kNoDatabaseText.arg(server, parameters.initialCatalog(), engineText));
    if (refusedLogin)
        return DatabaseError(kLoginRefusedText.arg(server, engineText));
    if (untrusted)
        return DatabaseError(kUntrustedServerText.arg(server, engineText));
    // Anything else keeps the server out of reach: a closed port, a dropped connection, a login
    // that timed out.
    return DatabaseError(kServerUnreachableText.arg(server, engineText));
}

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

// A parameter's value in the form the driver reads it from, kept until the statement ran.
struct BoundValue {
    QByteArray bytes;
    SQLLEN indicator = 0;
};

} // namespace

class OdbcCursor;

class OdbcEngine::Session {
public:
    ~Session()
    {
        if (connected)
            SQLDisconnect(dbc);
        if (dbc)
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        if (env)
            SQLFreeHandle(SQL_HANDLE_ENV, env);
    }

    DatabaseError failure(SQLSMALLINT handleType, SQLHANDLE handle)
    {
        const QList<Diagnostic> records = diagnosticsOf(handleType, handle);
        for (const Diagnostic& d : records)
            linkFailed |= breaksTheLink(d);
        return failureOf(records);
    }

    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;
    bool datesAsText = false;
    // A failure named the link to the server as broken.
    bool linkFailed = false;
    // The one statement whose results the server may still be sending: a connection carries
    // one at a time, so the next statement ends it.
    OdbcCursor* active = nullptr;
};

// One statement on the connection and the result it is reading.
class OdbcCursor : public Cursor {
public:
    explicit OdbcCursor(std::shared_ptr<OdbcEngine::Session> session)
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
    ~OdbcCursor() override
    {
        finish();
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    }
    OdbcCursor(const OdbcCursor&) = delete;
    OdbcCursor& operator=(const OdbcCursor&) = delete;

    void execute(const QString& sql, const QList<Parameter>& parameters)
    {
        bound_.resize(size_t(parameters.size()));
        for (int i = 0; i < parameters.size(); ++i)
            bind(SQLUSMALLINT(i + 1), parameters[i], bound_[size_t(i)]);
        // Without parameters the statement goes as a plain batch, so a SET in it lasts.
        afterExecution(SQLExecDirectW(stmt_, const_cast<SQLWCHAR*>(wide(sql)), SQL_NTS));
    }

    // Runs a batch of statements and reads it to its end: each result set held whole, in
    // order, and each refusal in its place. Row counts are passed over. A failure that broke
    // the link is raised at once.
    struct Outcome {
        Result result;
        std::optional<DatabaseError> refusal;
        QList<Diagnostic> diagnostics;
    };
    std::vector<Outcome> executeBatch(const QString& sql, const QList<Parameter>& parameters)
    {
        bound_.resize(size_t(parameters.size()));
        for (int i = 0; i < parameters.size(); ++i)
            bind(SQLUSMALLINT(i + 1), parameters[i], bound_[size_t(i)]);
        std::vector<Outcome> outcomes;
        SQLRETURN rc = SQLExecDirectW(stmt_, const_cast<SQLWCHAR*>(wide(sql)), SQL_NTS);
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

    void primaryKeysOf(const QString& table)
    {
        afterExecution(SQLPrimaryKeysW(stmt_, nullptr, 0, nullptr, 0,
                                       const_cast<SQLWCHAR*>(wide(table)), SQL_NTS));
    }

    const QList<Column>& columns() const override { return columns_; }
    qint64 rowsAffected() const override { return rowsAffected_; }
    QVariant value(int column) const override { return row_.value(column); }

    bool next() override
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

    // The row of the result set being read in a batch; false after its last row.
    bool fetchInBatch()
    {
        const SQLRETURN rc = SQLFetch(stmt_);
        if (rc == SQL_NO_DATA)
            return false;
        check(rc);
        readRow();
        return true;
    }

    // The values of the fetched row. Columns are read in order: a driver reads each from the
    // stream once.
    void readRow()
    {
        row_.clear();
        for (int c = 0; c < columns_.size(); ++c)
            row_.append(read(SQLUSMALLINT(c + 1), sqlTypes_[size_t(c)]));
    }

    // A connection carries one result at a time: the next statement ends this one.
    void endedByNext()
    {
        ended_ = !finished_;
        finish();
    }

    // Ends what the server may still send; an unread rest is cancelled, not streamed.
    void finish()
    {
        if (finished_)
            return;
        finished_ = true;
        SQLCancel(stmt_);
        SQLFreeStmt(stmt_, SQL_CLOSE);
        if (session_->active == this)
            session_->active = nullptr;
    }

private:
    void check(SQLRETURN rc)
    {
        if (!SQL_SUCCEEDED(rc)) {
            DatabaseError error = session_->failure(SQL_HANDLE_STMT, stmt_);
            finish();
            throw error;
        }
    }

    void bind(SQLUSMALLINT number, const Parameter& parameter, BoundValue& value)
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

    // Moves past row counts to the first result set, if there is one.
    void afterExecution(SQLRETURN rc)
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

    // The current result set of a batch, read whole.
    Result heldResultSet(SQLSMALLINT count)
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
            qint64 rowsAffected() const override { return -1; }

        private:
            OdbcCursor& cursor_;
        };
        Result current(std::make_unique<CurrentSet>(*this));
        Result held = Result::heldWhole(current);
        columns_.clear();
        sqlTypes_.clear();
        return held;
    }

    void describe(SQLSMALLINT count)
    {
        for (SQLUSMALLINT c = 1; c <= count; ++c) {
            SQLWCHAR name[256] = {};
            SQLSMALLINT nameLength = 0;
            SQLSMALLINT sqlType = 0;
            SQLULEN size = 0;
            SQLSMALLINT digits = 0;
            SQLSMALLINT nullable = 0;
            check(SQLDescribeColW(stmt_, c, name, 256, &nameLength, &sqlType, &size, &digits,
                                  &nullable));
            Column column{fromWide(name, std::min<SQLSMALLINT>(nameLength, 255)),
                          fieldTypeOf(sqlType), isTextType(sqlType) ? int(size) : 0, false};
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

    template <typename T> bool readFixed(SQLUSMALLINT column, SQLSMALLINT cType, T& into)
    {
        SQLLEN indicator = 0;
        check(SQLGetData(stmt_, column, cType, &into, sizeof into, &indicator));
        return indicator != SQL_NULL_DATA;
    }

    // Reads a text or binary value in pieces until the whole of it is in, whatever its length.
    QVariant readLong(SQLUSMALLINT column, bool text)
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

    QVariant read(SQLUSMALLINT column, SQLSMALLINT sqlType)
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

    std::shared_ptr<OdbcEngine::Session> session_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::vector<BoundValue> bound_;
    QList<Column> columns_;
    std::vector<SQLSMALLINT> sqlTypes_;
    QList<QVariant> row_;
    qint64 rowsAffected_ = -1;
    bool finished_ = false;
    bool ended_ = false;
};

void allowUnencryptedSqlServerForTests(bool allowed)
{
    encryptionRequired = !allowed;
}

QString odbcConnectionString(const ConnectionParameters& parameters, const OdbcDriver& driver)
{
    QString s = QStringLiteral("DRIVER=%1;Server=%2;Database=%3;UID=%4;PWD=%5")
                    .arg(braced(driver.name), braced(parameters.dataSource()),
                         braced(parameters.initialCatalog()), braced(parameters.userId()),
                         braced(parameters.password()));
    if (!driver.attributes.isEmpty())
        s += u';' + driver.attributes;
    if (encryptionRequired && !driver.encryption.isEmpty())
        s += u';' + driver.encryption;
    return s;
}

QString OdbcEngine::refusalOfValues(const ConnectionParameters& parameters)
{
    const OdbcDriver driver = systemOdbcDriver();
    const struct {
        QString value;
        const char* what; // in the prepositional case, as the message needs it
    } values[] = {
        {parameters.dataSource(), "имени сервера"},
        {parameters.initialCatalog(), "имени базы данных"},
        {parameters.userId(), "логине"},
        {parameters.password(), "пароле"},
    };
    for (const QChar unsafe : driver.unsafeCharacters)
        for (const auto& v : values)
            if (v.value.contains(unsafe))
                return kUnsafeValueText.arg(QString::fromUtf8(v.what), QString(unsafe),
                                            driver.name);
    return {};
}

QStringList OdbcEngine::sessionStatements()
{
    return {QStringLiteral("SET LOCK_TIMEOUT %1").arg(kLockTimeoutMs)};
}

OdbcEngine::OdbcEngine() = default;
OdbcEngine::~OdbcEngine() = default;

void OdbcEngine::open(const ConnectionParameters& parameters, const QString&)
{
    // A value the driver would cut short never leaves the workstation.
    if (const QString refusal = refusalOfValues(parameters); !refusal.isEmpty())
        throw DatabaseError(refusal);
    const OdbcDriver driver = systemOdbcDriver();
    auto session = std::make_shared<Session>();
    session->datesAsText = driver.datesAsText;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &session->env)))
        throw DatabaseError(
            QStringLiteral("Диспетчер драйверов ODBC не запускается на этом рабочем "
                           "месте. Обратитесь к администратору."));
    SQLSetEnvAttr(session->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                  0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, session->env, &session->dbc)))
        throw session->failure(SQL_HANDLE_ENV, session->env);
    SQLSetConnectAttrW(session->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(SQLULEN(kLoginTimeoutSeconds)), 0);
    const QString connection = odbcConnectionString(parameters, driver);
    SQLWCHAR completed[1024];
    SQLSMALLINT completedLength = 0;
    const SQLRETURN rc =
        SQLDriverConnectW(session->dbc, nullptr, const_cast<SQLWCHAR*>(wide(connection)), SQL_NTS,
                          completed, 1024, &completedLength, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc))
        throw signInFailureOf(diagnosticsOf(SQL_HANDLE_DBC, session->dbc), parameters);
    session->connected = true;
    session_ = session;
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
    QStringList marks;
    for (int i = 0; i < parameters.size(); ++i)
        marks << QStringLiteral("?");
    const QString call =
        QStringLiteral("{call %1(%2)}").arg(quotedName(bareProcedureName(name)), marks.join(u','));
    return run(call, parameters);
}

namespace {

// A statement as one of a batch's: a procedure called with EXEC, and a query whose first rows
// alone are wanted cut to them, so that no rest crosses the link to be cancelled.
QString batchText(const Statement& statement)
{
    if (statement.procedure) {
        QStringList marks;
        for (int i = 0; i < statement.parameters.size(); ++i)
            marks << QStringLiteral("?");
        return QStringLiteral("EXEC %1 %2")
            .arg(quotedName(bareProcedureName(statement.sql)), marks.join(QLatin1String(", ")))
            .trimmed();
    }
    if (statement.firstRows <= 0)
        return statement.sql;
    // TOP goes into the select itself where it can, so that an ORDER BY stays valid.
    static const QRegularExpression plainSelect(QStringLiteral(R"(^\s*select\s+(?!distinct\b))"),
                                                QRegularExpression::CaseInsensitiveOption);
    const QString top = QStringLiteral("TOP (%1) ").arg(statement.firstRows);
    if (const auto m = plainSelect.match(statement.sql); m.hasMatch())
        return QString(statement.sql).insert(m.capturedEnd(), top);
    return QStringLiteral("SELECT %1* FROM (%2) AS zem_first").arg(top, statement.sql);
}

QString nationalLiteral(const QString& text)
{
    QString escaped = text;
    escaped.replace(u'\'', QLatin1String("''"));
    return QStringLiteral("N'") + escaped + u'\'';
}

} // namespace

std::vector<Result> OdbcEngine::runTogether(const QList<Statement>& statements)
{
    if (!session_)
        throw connectionClosedError();
    if (statements.isEmpty())
        return {};
    QStringList texts;
    QList<Parameter> parameters;
    for (const Statement& s : statements) {
        texts << batchText(s);
        parameters << s.parameters;
    }
    OdbcCursor batch(session_);
    std::vector<OdbcCursor::Outcome> outcomes =
        batch.executeBatch(texts.join(QLatin1String(";\n")), parameters);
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
    // One batch that the server runs as one transaction: XACT_ABORT rolls it back at any
    // error and ends the batch, and a write that must change a row and changed none throws
    // there, before the commit.
    QStringList texts{QStringLiteral("SET XACT_ABORT ON"), QStringLiteral("BEGIN TRANSACTION")};
    QList<Parameter> parameters;
    for (const Statement& s : statements) {
        texts << s.sql;
        parameters << s.parameters;
        if (!s.noRowText.isEmpty())
            texts << QStringLiteral("IF @@ROWCOUNT = 0 THROW %1, %2, 1")
                         .arg(kNoRowChanged)
                         .arg(nationalLiteral(s.noRowText));
    }
    texts << QStringLiteral("COMMIT TRANSACTION");
    std::vector<OdbcCursor::Outcome> outcomes;
    {
        OdbcCursor batch(session_);
        outcomes = batch.executeBatch(texts.join(QLatin1String(";\n")), parameters);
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

QString OdbcEngine::dateFormatDmyStatement() const
{
    return QStringLiteral("SET DATEFORMAT dmy");
}

QString OdbcEngine::dayDifference(const QString& fromExpression, const QString& toExpression) const
{
    return QStringLiteral("DATEDIFF(day, %1, %2)").arg(fromExpression, toExpression);
}

QString OdbcEngine::insertReturningIdentity(const QString& table, const QStringList& columns,
                                            const QString&) const
{
    // One batch, so that SCOPE_IDENTITY() sees the insert; NOCOUNT leaves the select as the
    // batch's only result.
    return QStringLiteral("SET NOCOUNT ON; ") + insertStatement(table, columns) +
           QStringLiteral("; SELECT CAST(SCOPE_IDENTITY() AS int)");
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
