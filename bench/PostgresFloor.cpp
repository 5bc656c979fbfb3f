/*
 * Replays a clerk's sign-in, sheet registrations and saves straight through libpq, as the lowest
 * cost the program's own figures can be held against. signIn() comes first: it connects under the
 * bootstrap role, learns the clerk's role from get_user and reconnects as that role.
 * registerSheet() then leaves the grade record, its allowed marks and the lookup keys already seen
 * in members, and save() builds its update and audit rows from them. Nearly all statements go
 * through pipeline(), which prepares each on its first use on a connection and throws the first
 * failure once the answers are drained.
 */
#include "PostgresFloor.h"

#include "FloorStatements.h"
#include "data/Dataset.h"
#include "data/Engine.h"
#include "data/Error.h"
#include "data/postgresql/PostgresClient.h"
#include "data/postgresql/PostgresEngine.h"
#include "data/postgresql/PostgresStatements.h"
#include "platform/Workstation.h"
#include "signin/PasswordDigest.h"
#include "signin/SettingsFile.h"
#include "signin/Verification.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>
#include <libpq-fe.h>
#include <memory>

using namespace floorsql;

namespace {

constexpr int kExamSheetForm = 2;
constexpr int kComputerNameLength = 100;
constexpr int kLookupRecords = 2;
const QString kChangeTemplate = QStringLiteral("Поле \"%1\" изменило значение \"%2\" на \"%3\".");

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

int sendPrepare(PGconn* conn, const char* name, const char* query, int parameters)
{
    // No parameter types are given, so the server infers them from the statement.
    return PQsendPrepare(conn, name, query, parameters, nullptr);
}

int sendQueryPrepared(PGconn* conn, const char* name, int parameters, const char* const* values)
{
    // Null lengths and formats make every value zero-terminated text, and the last 0 asks for
    // results as text, which is what Rows parses.
    return PQsendQueryPrepared(conn, name, parameters, values, nullptr, nullptr, 0);
}

// A null result counts as a failure, and so does PGRES_PIPELINE_ABORTED, the status of the
// statements that follow a failed one in a pipeline.
bool succeeded(const PGresult* result)
{
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

// The server's primary message is preferred; without a result, or with an empty message, the
// connection's own error text is used. The text is copied into the exception before the caller's
// handle frees the result.
[[noreturn]] void fail(pg_conn* conn, const PGresult* result)
{
    const char* message = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    throw DatabaseError(
        QString::fromUtf8(message && *message ? message : PQerrorMessage(conn)).trimmed());
}

QByteArray today()
{
    return QDate::currentDate().toString(Qt::ISODate).toUtf8();
}

// The word NULL for the text of an audit row, not an SQL null.
QByteArray nullOr(const std::optional<QByteArray>& value)
{
    return value ? *value : QByteArrayLiteral("NULL");
}

// The PostgreSQL form of one of the program's texts, made once: the program's engine makes
// it at every run, which is the program's own work, not the floor's.
const char* pg(const char* programText)
{
    // The key is the address of the program's text, not its content, so callers must pass
    // constants that live as long as the process. The returned pointer stays good when the hash
    // grows, because a moved QByteArray keeps its buffer; pipeline() relies on that, as it knows a
    // statement by this address.
    static QHash<const char*, QByteArray> forms;
    QByteArray& form = forms[programText];
    if (form.isEmpty())
        form = postgresStatement(QString::fromUtf8(programText)).toUtf8();
    return form.constData();
}

// Kept apart from the forms of pg(), since the same program text gets another PostgreSQL form
// here, limited to one row more than Dataset::kFirstRecords.
const char* firstRows(const char* programText)
{
    static QHash<const char*, QByteArray> forms;
    QByteArray& form = forms[programText];
    if (form.isEmpty())
        form = postgresql::firstRowsStatement(QString::fromUtf8(programText),
                                              Dataset::kFirstRecords + 1)
                   .toUtf8();
    return form.constData();
}

// The two placeholders are bound in order: the sheet's number for the inner select, then the day
// to count to.
const char* daysSinceIssue()
{
    static const QByteArray form =
        postgresStatement(
            QStringLiteral("select %1 as diffdate")
                .arg(PostgresEngine().dayDifference(
                    QStringLiteral("(select max(giv_date) from pas_rot_giv where giv = ?)"),
                    QStringLiteral("?"))))
            .toUtf8();
    return form.constData();
}

const char* getUserCall()
{
    static const QByteArray form =
        postgresql::callStatement(QStringLiteral("\"get_user\""), true, kGetUserOutputs, 9)
            .toUtf8();
    return form.constData();
}

const char* getMarkMagCall()
{
    static const QByteArray form =
        postgresql::callStatement(QStringLiteral("\"get_mark_mag\""), false, 0, 1).toUtf8();
    return form.constData();
}

} // namespace

// The rows of one statement, on the client already; next() takes every value of a row out.
class PostgresFloor::Rows {
public:
    explicit Rows(ResultHandle result)
        : result_(std::move(result))
    {
    }
    // Must be called before the first row is read, as row_ starts at -1. With two rows it returns
    // true, true, then false, and row_ stays on the last row.
    bool next()
    {
        if (row_ + 1 >= PQntuples(result_.get()))
            return false;
        ++row_;
        for (int c = 0, n = PQnfields(result_.get()); c < n; ++c) {
            PQgetisnull(result_.get(), row_, c);
            // The length and first byte are summed so that each value is really touched. A null or
            // empty value is read as an empty string by libpq, so index 0 is its terminator.
            taken_ += PQgetlength(result_.get(), row_, c) + PQgetvalue(result_.get(), row_, c)[0];
        }
        return true;
    }
    void readAll()
    {
        while (next()) {
        }
    }
    // Tells the number of rows without moving row_, so it can be asked before or after reading.
    int count() const { return PQntuples(result_.get()); }
    qint64 integer(int column) const
    {
        return QByteArray(PQgetvalue(result_.get(), row_, column)).toLongLong();
    }
    // Needed beside text() and integer(), which give an empty text and 0 for a null.
    bool isNull(int column) const { return PQgetisnull(result_.get(), row_, column) == 1; }
    QByteArray text(int column) const
    {
        return QByteArray(PQgetvalue(result_.get(), row_, column),
                          PQgetlength(result_.get(), row_, column));
    }
    int columnCount() const { return PQnfields(result_.get()); }
    QByteArray columnName(int column) const { return PQfname(result_.get(), column); }
    // Case is ignored here, unlike in record_, whose keys are the column names exactly as the
    // server returns them.
    int columnNamed(const char* name) const
    {
        for (int column = 0; column < columnCount(); ++column)
            if (qstricmp(PQfname(result_.get(), column), name) == 0)
                return column;
        throw Error(QStringLiteral("The floor's result has no column %1").arg(QLatin1String(name)));
    }
    // The server's count of affected rows; it is 0 for a statement such as BEGIN, whose count is
    // an empty text.
    qint64 changed() const { return QByteArray(PQcmdTuples(result_.get())).toLongLong(); }

private:
    ResultHandle result_;
    int row_ = -1;
    qint64 taken_ = 0;
};

// The password's digest and the computer's name with its address are worked out here once, so
// signIn() and save() only send them.
PostgresFloor::PostgresFloor(PostgresPlace place, QString clerkLogin, QString clerkPassword)
    : place_(std::move(place))
    , clerkLogin_(clerkLogin.toUtf8())
    , clerkDigest_(PasswordDigest(clerkPassword).toLatin1())
    , computer_(ComputerName(kComputerNameLength).toUtf8() + "\\" + LocalIpAddress().toUtf8())
    , address_(LocalIpAddress().toUtf8())
{
}

PostgresFloor::~PostgresFloor()
{
    close();
}

// A connection as the engine opens one: the same keys, TLS checked, and in one round trip
// the session's settings with the tables' identity columns.
void PostgresFloor::open(const QByteArray& login, const QByteArray& password)
{
    close();
    requirePostgresClient();
    const PostgresConnectionValues values(place_.host, place_.port, place_.database,
                                          QString::fromUtf8(login), QString::fromUtf8(password));
    // A failed connection still leaves an object to free: it stays in conn_ until close() runs,
    // from the next open() or the destructor. The last 0 keeps the database name from being
    // expanded as a connection string.
    conn_ = PQconnectdbParams(values.keys(), values.values(), 0);
    if (PQstatus(conn_) != CONNECTION_OK)
        throw DatabaseError(QString::fromUtf8(PQerrorMessage(conn_)).trimmed());
    // The timeout is held in seconds and sent in milliseconds, hence the 1000. PQexec() runs the
    // whole text and returns only the last result, or the error that stopped it, so one check
    // covers all of it.
    const QByteArray settings = QString::fromUtf8(kPostgresSession)
                                    .arg(kStatementTimeoutSeconds * 1000)
                                    .arg(PostgresEngine::kLockTimeoutMs)
                                    .toUtf8();
    ResultHandle identities(PQexec(conn_, settings.constData()), &PQclear);
    if (!succeeded(identities.get()))
        fail(conn_, identities.get());
    Rows(std::move(identities)).readAll();
}

void PostgresFloor::close()
{
    // Prepared names belong to the connection that is being closed; keeping them would make the
    // next connection run statements it has never prepared.
    statements_.clear();
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

// Answers come back in the order of the statements, one Rows for each. Everything is queued first,
// then a sync point is sent, and only then are the results read.
std::vector<PostgresFloor::Rows> PostgresFloor::pipeline(const std::vector<Sent>& statements)
{
    if (PQenterPipelineMode(conn_) != 1)
        fail(conn_, nullptr);
    std::vector<bool> preparedNow;
    for (const Sent& s : statements) {
        std::vector<const char*> texts;
        // A null pointer is sent as an SQL null. The nulls list may be shorter than the values or
        // empty; values beyond its end are not null.
        for (size_t i = 0; i < s.values.size(); ++i)
            texts.push_back(i < s.nulls.size() && s.nulls[i] ? nullptr : s.values[i].constData());
        // The reference stays valid while later statements are added, since a std::map does not
        // move its entries.
        auto& [name, form] = statements_[s.sql];
        const bool first = name.isEmpty();
        if (first) {
            // The entry is already in the map when its size is taken, so the first name on a
            // connection is floor_1, the second floor_2.
            name = "floor_" + QByteArray::number(qulonglong(statements_.size()));
            if (sendPrepare(conn_, name.constData(), s.sql, int(texts.size())) != 1)
                fail(conn_, nullptr);
        }
        // Remembers which statements have two answers to read, the prepare's and the run's;
        // without it the answers would be matched to the wrong statements.
        preparedNow.push_back(first);
        if (sendQueryPrepared(conn_, name.constData(), int(texts.size()), texts.data()) != 1)
            fail(conn_, nullptr);
    }
    if (PQpipelineSync(conn_) != 1)
        fail(conn_, nullptr);
    std::vector<Rows> answers;
    std::optional<QString> failure;
    // Takes one command's answer and reads on to the null that ends it, so the next call starts at
    // the next command. Only the first failure is kept, as the ones after it merely say that the
    // pipeline was aborted.
    const auto take = [&]() {
        ResultHandle result(PQgetResult(conn_), &PQclear);
        while (PGresult* end = PQgetResult(conn_))
            PQclear(end);
        if (!succeeded(result.get()) && !failure)
            failure =
                QString::fromUtf8(result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY)
                                         : PQerrorMessage(conn_))
                    .trimmed();
        return result;
    };
    for (size_t i = 0; i < statements.size(); ++i) {
        // The prepare's answer holds no rows and is dropped, but a failure in it is still noted.
        if (preparedNow[i])
            take();
        answers.emplace_back(take());
    }
    // The sync point has a result of its own, which must be read before the connection can leave
    // pipeline mode.
    while (PGresult* r = PQgetResult(conn_)) {
        const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (synced)
            break;
    }
    PQexitPipelineMode(conn_);
    // Thrown only now, with the connection out of pipeline mode and able to take further
    // statements.
    if (failure)
        throw DatabaseError(*failure);
    return answers;
}

PostgresFloor::Rows PostgresFloor::one(const Sent& statement)
{
    std::vector<Rows> answers = pipeline({statement});
    return std::move(answers.front());
}

void PostgresFloor::simple(const char* sql)
{
    ResultHandle result(PQexec(conn_, sql), &PQclear);
    if (!succeeded(result.get()))
        fail(conn_, result.get());
}

// The engine asks once a session what kind of routine it calls.
void PostgresFloor::askRoutine(const char* function)
{
    one({kPostgresRoutine, {function}}).readAll();
}

// Each open() drops the connection before it, so the second leaves only the clerk's role
// connected, with no statement prepared yet.
void PostgresFloor::signIn()
{
    open(place_.bootstrapLogin.toUtf8(), place_.bootstrapPassword.toUtf8());
    askRoutine("\"get_user\"");
    const QList<QVariant> parameters = VerificationParameters(
        {QString::fromUtf8(clerkLogin_), QString(), QString(), QStringLiteral(ZEM_PROGRAM_RELEASE),
         QString::fromUtf8(address_), ComputerName(kComputerNameLength)});
    std::vector<QByteArray> values;
    std::vector<bool> nulls;
    for (const QVariant& value : parameters) {
        values.push_back(value.toString().toUtf8());
        nulls.push_back(value.isNull());
    }
    // The second parameter was built from an empty password; the digest made in the constructor
    // takes its place and must be marked as not null.
    values[1] = clerkDigest_;
    nulls[1] = false;
    Rows answer = one({getUserCall(), values, nulls});
    constexpr int kRoleColumn = 0;
    constexpr int kRolePasswordColumn = 1;
    constexpr int kClerkIdColumn = 2;
    constexpr int kMessageColumn = 4;
    // A missing row or any text in the message column means a refusal, and the role columns are
    // not used then.
    if (!answer.next() || !answer.text(kMessageColumn).isEmpty())
        throw DatabaseError(QStringLiteral("get_user refuses the bench clerk on the floor."));
    userId_ = answer.integer(kClerkIdColumn);
    const QByteArray role = ShiftUp(answer.text(kRoleColumn));
    const QByteArray password = ShiftUp(answer.text(kRolePasswordColumn));
    open(role, password);
    simple(kPostgresDayFirst);
    std::vector<Rows> reads = pipeline({{firstRows(kIssuedSheets), {}}, {pg(kTeachers), {}}});
    reads[0].readAll();
    reads[1].readAll();
    // Keys seen in an earlier session no longer count; the next registration must therefore be a
    // first one, which sizes this list again.
    lookupKeys_.clear();
}

// Pass first as true for the first sheet after signIn(): only then is lookupKeys_ given its entry
// for each lookup, which readGradeRecord() indexes. Throws when the clerk has no right to the
// sheet or it was never issued.
void PostgresFloor::registerSheet(int sheet, bool first)
{
    const QByteArray number = QByteArray::number(sheet);
    std::vector<Rows> checks = pipeline({{pg(kRight), {QByteArray::number(userId_), number}},
                                         {pg(kIssues), {number}},
                                         {pg(kReturned), {number}},
                                         {daysSinceIssue(), {number, today()}}});
    if (checks[0].count() == 0)
        throw Error(QStringLiteral("No right to sheet %1 on the floor").arg(sheet));
    if (checks[1].count() == 0)
        throw Error(QStringLiteral("Sheet %1 was not issued on the floor").arg(sheet));
    const bool returned = checks[2].count() > 0;
    for (Rows& rows : checks)
        rows.readAll();
    // The return is written only when none is recorded, and waits for the checks' answers, so it
    // costs a round trip of its own.
    if (!returned)
        one({pg(kRecordReturn), {number, today()}});
    if (first) {
        askRoutine("\"get_mark_mag\"");
        std::vector<Sent> reads;
        for (const Lookup& lookup : kLookups)
            reads.push_back({firstRows(lookup.firstRecords), {}});
        // Added after the lookups so that the record is the last answer and answers[i] still
        // belongs to kLookups[i].
        reads.push_back({getMarkMagCall(), {number}});
        std::vector<Rows> answers = pipeline(reads);
        lookupKeys_.assign(std::size(kLookups), {});
        for (size_t i = 0; i < std::size(kLookups); ++i) {
            // The column is looked up once per table. An empty table gets 0, which is never used
            // because the loop below has no rows.
            const int key = answers[i].count() ? answers[i].columnNamed(kLookups[i].keyColumn) : 0;
            while (answers[i].next())
                lookupKeys_[i].insert(answers[i].text(key));
        }
        readGradeRecord(answers.back());
    } else {
        Rows record = one({getMarkMagCall(), {number}});
        readGradeRecord(record);
    }
}

// The record, then the marks its kind allows and the lookups of what it shows that no
// lookup holds, together.
void PostgresFloor::readGradeRecord(Rows& record)
{
    if (!record.next())
        throw Error(QStringLiteral("No grade record on the floor"));
    record_.clear();
    for (int c = 0; c < record.columnCount(); ++c)
        record_[record.columnName(c)] =
            record.isNull(c) ? std::nullopt : std::optional<QByteArray>(record.text(c));
    // The marks go first, so answers.front() holds them and the lookups start at 1. A record
    // without an examination asks with "0".
    std::vector<Sent> shown{{pg(kMarks), {record_.at("id_examination").value_or("0")}}};
    for (const size_t i : oneKeyLookupsInOrder()) {
        const std::optional<QByteArray>& key = record_.at(kLookups[i].gradeRecordColumn);
        // insert() tells whether the key is new, so each key is fetched once a session: if "17" is
        // shown by two sheets, only the first sends the statement.
        if (key && lookupKeys_[i].insert(*key).second)
            shown.push_back({pg(kLookups[i].oneKey), {*key}});
    }
    std::vector<Rows> answers = pipeline(shown);
    allowedMarks_.clear();
    while (answers.front().next())
        allowedMarks_.push_back(answers.front().integer(0));
    for (size_t i = 1; i < answers.size(); ++i)
        for (int row = 0; row < kLookupRecords && answers[i].next(); ++row) {
        }
}

// Works on what the last registerSheet() left in record_ and allowedMarks_, so it must be given
// that same sheet.
void PostgresFloor::save(int sheet)
{
    const auto integer = [this](const char* column) {
        const std::optional<QByteArray>& value = record_.at(column);
        return value ? std::optional<qint64>(value->toLongLong()) : std::nullopt;
    };
    const std::optional<qint64> mark = integer("id_estimation");
    qint64 newMark = 0;
    // Takes the first allowed mark that differs from the present one, so that the save really
    // changes something: with 5 held and 5, 4, 3 allowed it is 4; with no mark held it is 5.
    for (const qint64 allowed : allowedMarks_)
        if (!mark || allowed != *mark) {
            newMark = allowed;
            break;
        }
    const QByteArray number = QByteArray::number(sheet);
    const QByteArray passed =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
    const auto audit = [&](const QString& field, const QByteArray& oldValue,
                           const QByteArray& newValue) {
        return Sent{
            pg(kAuditRow),
            {"mark_mag", number,
             kChangeTemplate.arg(field, QString::fromUtf8(oldValue), QString::fromUtf8(newValue))
                 .toUtf8(),
             clerkLogin_, computer_}};
    };
    // BEGIN opens a transaction that outlasts the pipeline's sync point, so the update's count can
    // be checked before COMMIT is sent.
    std::vector<Rows> written =
        pipeline({{"BEGIN", {}},
                  {pg(kSaveGradeRecord),
                   {QByteArray::number(newMark), number, passed, QByteArray::number(kExamSheetForm),
                    number, record_.at("zem_version").value_or("0")}},
                  audit(QStringLiteral("id_estimation"), nullOr(record_.at("id_estimation")),
                        QByteArray::number(newMark)),
                  audit(QStringLiteral("p35"), nullOr(record_.at("p35")), number),
                  audit(QStringLiteral("p36"), nullOr(record_.at("p36")), passed),
                  audit(QStringLiteral("id_f_est"), nullOr(record_.at("id_f_est")),
                        QByteArray::number(kExamSheetForm))});
    // Index 1 is the update, after BEGIN. If it did not change exactly one row, the audit rows
    // already written are rolled back with it.
    if (written[1].changed() != 1) {
        simple("ROLLBACK");
        throw Error(QStringLiteral("The floor's save of %1 changed no row").arg(sheet));
    }
    simple("COMMIT");
}
