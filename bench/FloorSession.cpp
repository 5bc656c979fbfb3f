/*
 * Replays on SQLite's C API the statements of a sign-in, a sheet registration and a save, with
 * none of the program's windows or datasets around them. FloorSession keeps one connection with
 * its prepared statements, and a short-lived Run binds, steps and resets one of them for each use.
 * signIn opens the connection twice, first for the bootstrap login and then for the login that
 * getUser hands back, and leaves the clerk's id for the rights check. registerSheet reads the
 * grade record into members that save then works from, so the calls go signIn, registerSheet with
 * first set, and save for the sheet registered last. Failures are thrown as exceptions.
 */
#include "FloorSession.h"

#include "BenchSite.h"
#include "FloorStatements.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/sqlite/SqliteEngine.h"
#include "data/sqlite/SqliteFunctions.h"
#include "data/sqlite/SqliteHistory.h"
#include "data/sqlite/SqliteReturnRights.h"
#include "platform/Workstation.h"
#include "signin/PasswordDigest.h"
#include "signin/SettingsFile.h"
#include "signin/Verification.h"

#include <QCollator>
#include <QDateTime>
#include <QFileInfo>
#include <algorithm>
#include <numeric>
#include <sqlite3.h>

using namespace floorsql;

namespace {

// Written to id_f_est by each save, and given as the new value in that field's audit row.
constexpr int kExamSheetForm = 2;
constexpr int kComputerNameLength = 100;
// A one-key lookup keeps up to two records, so that its result ends there.
constexpr int kLookupRecords = 2;
// GET_USER's window of wrong attempts.
constexpr int kThrottleWindowSeconds = 15 * 60;
// The client's ShiftUp and the engine's scrambling of the login it hands back.
constexpr int kLoginScrambleShift = 5;
// The three-argument arg() fills all places in one pass, so a "%1" inside an old or new value is
// left as it is.
const QString kChangeTemplate = QStringLiteral("Поле \"%1\" изменило значение \"%2\" на \"%3\".");
const QByteArray kUnknownLoginHashSetting = QByteArrayLiteral("unknown_login_hash");

// One use of a kept statement: binds in order, steps, and resets when done.
class Run {
public:
    // Takes the statement as the previous Run left it, reset and unbound. Two Runs alive on one
    // statement would share its cursor and bindings, which is why callers close each in a block of
    // its own.
    Run(sqlite3* db, sqlite3_stmt* statement)
        : db_(db)
        , statement_(statement)
    {
    }
    ~Run()
    {
        // An unreset statement would keep its read or write open on the connection. Clearing the
        // bindings as well makes any parameter not bound next time NULL instead of the last use's
        // value.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    // A copy would reset the shared statement when it died, while the first Run was still reading
    // it.
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Each bind fills the next parameter, so the order of the chained calls must follow the
    // statement's: for kCountWrongAttempts, ?1 is the login, ?2 the outcome and ?3 the time.
    Run& bind(qint64 value)
    {
        sqlite3_bind_int64(statement_, next_++, value);
        return *this;
    }
    Run& bind(const QByteArray& text)
    {
        // A null array becomes SQL NULL, while an empty one stays an empty text.
        if (text.isNull())
            return bindNull();
        // SQLITE_TRANSIENT has SQLite copy the bytes at once. Callers pass temporaries such as
        // timeText(now), which are gone before the statement is stepped.
        sqlite3_bind_text(statement_, next_++, text.constData(), int(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Run& bindNull()
    {
        sqlite3_bind_null(statement_, next_++);
        return *this;
    }
    // The next row, every value taken out; false after the last, and the statement is not
    // stepped again (which would run it anew).
    bool next()
    {
        if (done_)
            return false;
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_DONE) {
            done_ = true;
            return false;
        }
        if (result != SQLITE_ROW)
            throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
        readColumns();
        return true;
    }
    void execute()
    {
        // For statements that give no rows: a row here counts as a failure, just as an error does.
        if (sqlite3_step(statement_) != SQLITE_DONE)
            throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
        done_ = true;
    }
    void readAll()
    {
        while (next()) {
        }
    }
    // Up to `limit` records more, or fewer when the result ends; false when it ended.
    bool read(int limit)
    {
        // Stops without stepping past the limit. With a limit of 2 and two rows it returns true
        // and the end has not been seen; with one row the second next() finds the end and it
        // returns false.
        for (int row = 0; row < limit; ++row)
            if (!next())
                return false;
        return true;
    }
    // As many rows as a dataset reads on opening (Dataset::readRecords), or fewer.
    void readFirstRecords() { read(Dataset::kFirstRecords + 1); }
    qint64 integer(int column) const { return sqlite3_column_int64(statement_, column); }
    // SQLite defines a column's type only until its value is converted, so ask this before text()
    // on a number.
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    QByteArray text(int column) const
    {
        if (isNull(column))
            return {};
        // Copied, because SQLite's own buffer lasts only until the next step, reset or conversion.
        return QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement_, column)),
                          sqlite3_column_bytes(statement_, column));
    }
    int columnCount() const { return sqlite3_column_count(statement_); }
    QByteArray columnName(int column) const { return sqlite3_column_name(statement_, column); }
    // Matches without regard to ASCII case and returns the first match, counted from 0 as the
    // column accessors count.
    int columnNamed(const char* name) const
    {
        for (int c = 0; c < columnCount(); ++c)
            if (sqlite3_stricmp(sqlite3_column_name(statement_, c), name) == 0)
                return c;
        throw Error(QStringLiteral("The floor's result has no column %1").arg(QLatin1String(name)));
    }

private:
    // What the engine's cursor does with a row it is asked for: each value taken out.
    void readColumns()
    {
        for (int c = 0, n = sqlite3_column_count(statement_); c < n; ++c) {
            switch (sqlite3_column_type(statement_, c)) {
            case SQLITE_TEXT:
                sqlite3_column_text(statement_, c);
                sqlite3_column_bytes(statement_, c);
                break;
            case SQLITE_FLOAT:
                sqlite3_column_double(statement_, c);
                break;
            // Integers, blobs and NULLs all come this way; a NULL reads as 0.
            default:
                sqlite3_column_int64(statement_, c);
            }
        }
    }

    sqlite3* db_;
    sqlite3_stmt* statement_;
    // SQLite numbers parameters from 1, but columns from 0.
    int next_ = 1;
    bool done_ = false;
};

QByteArray today()
{
    return QDate::currentDate().toString(Qt::ISODate).toUtf8();
}

QByteArray timeText(const QDateTime& time)
{
    // Fixed width with the largest unit first, so that comparing signed_at as text in
    // kCountWrongAttempts also compares it in time.
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
}

QByteArray nullOr(const std::optional<QByteArray>& value)
{
    // The word NULL for the audit text, not an SQL NULL; a value to be bound as NULL must not pass
    // through here.
    return value ? *value : QByteArrayLiteral("NULL");
}

// The engine's scrambling of the login and password that GET_USER hands back.
QByteArray scrambled(const QByteArray& text)
{
    QString result = QString::fromUtf8(text);
    // Adding 256 first keeps small codes from going below zero: 97 becomes 92, and 2 becomes 253.
    for (QChar& c : result)
        c = QChar((c.unicode() + 256 - kLoginScrambleShift) % 256);
    return result.toUtf8();
}

// The engine's check that the file holds a table, prepared and finalized each time as it is.
bool hasTable(sqlite3* db, const char* table)
{
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare counts as no table, and finalizing the null statement it leaves does
    // nothing.
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                           "(name = ?1 COLLATE NOCASE OR ?1 = '')",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

} // namespace

// The audit rows' workstation and the sign-in's address are the client's, asked once.
FloorSession::FloorSession(QString databasePath, QByteArray clerkLogin, QString clerkPassword)
    : databasePath_(std::move(databasePath))
    , clerkLogin_(std::move(clerkLogin))
    , clerkPassword_(std::move(clerkPassword))
    , computer_(ComputerName(kComputerNameLength).toUtf8() + "\\" + LocalIpAddress().toUtf8())
    , address_(LocalIpAddress().toUtf8())
{
}

FloorSession::~FloorSession()
{
    close();
}

// A connection as SqliteEngine::open makes one, step by step.
void FloorSession::open(const Login& login)
{
    // The kept statements belong to the old connection, so they must go before db_ is replaced.
    close();
    // Needed before the first exec, since statement() calls it around each prepare.
    security_ = std::make_unique<SqliteSecurity>();
    // Without SQLITE_OPEN_CREATE a wrong path is an error, not a new empty database. The handle
    // SQLite may leave after a failed open stays in db_ for its message and for close().
    if (sqlite3_open_v2(databasePath_.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, SqliteEngine::kBusyTimeoutMs);
    registerSqliteFunctions(db_);
    exec("PRAGMA schema_version");
    // The answer is not used; the check is run as one of the steps of opening a connection.
    hasTable(db_, "ZEM_RELEASE");
    keepServerHistory(db_, QString::fromUtf8(login.login));
    limitRecordsToRights(db_);
    security_->signIn(db_, QFileInfo(databasePath_).fileName(), QString::fromUtf8(login.login),
                      QString::fromUtf8(login.password));
}

void FloorSession::close()
{
    // Statements go before their connection, because sqlite3_close_v2 keeps a connection alive
    // while any remain. An entry can be null after a failed prepare, which finalize ignores.
    for (const auto& [sql, statement] : statements_)
        sqlite3_finalize(statement);
    statements_.clear();
    if (db_)
        sqlite3_close_v2(db_);
    // Cleared so that a second close(), as from the destructor, finds nothing to do.
    db_ = nullptr;
    security_.reset();
}

// Prepared once per connection and kept, as the engine keeps a statement, with the same
// checks of its rights around the prepare.
sqlite3_stmt* FloorSession::statement(const char* sql)
{
    // The key is the pointer, not the text: the same words at another address are prepared again,
    // and the text must keep its address for the connection's life. A failed prepare leaves null
    // here, so the next call tries again.
    sqlite3_stmt*& kept = statements_[sql];
    if (kept)
        return kept;
    security_->preparing(QString::fromUtf8(sql));
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &kept, nullptr);
    // Called before the result is looked at, so that preparing() is matched on failure too.
    security_->prepared();
    if (rc != SQLITE_OK)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
    if (const QString refused = security_->refusalOf(kept); !refused.isEmpty())
        throw DatabaseError(refused);
    return kept;
}

void FloorSession::exec(const char* sql)
{
    Run(db_, statement(sql)).readAll();
}

// GET_USER as the engine runs it for a clerk who signs in with the right password: the
// attempt counted and recorded under the write lock, the clerk's row and password hash, the
// outcome, the answer.
FloorSession::Login FloorSession::getUser()
{
    security_->checkExecute(QStringLiteral("GET_USER"));
    // Lives to the end of the method, so every statement below runs within the procedure's scope.
    const SqliteSecurity::ProcedureScope scope(*security_);
    // BEGIN IMMEDIATE cannot start inside an open transaction.
    if (sqlite3_get_autocommit(db_) == 0)
        throw Error(QStringLiteral("GET_USER inside a transaction on the floor"));
    {
        Run row(db_, statement(kRelease));
        // next() needs no test here: kRelease selects two scalar subqueries without a FROM, so it
        // gives one row, with NULL for whatever is not found.
        row.bind(kUnknownLoginHashSetting).next();
        if (!row.isNull(0) && row.text(0) != ZEM_PROGRAM_RELEASE)
            throw Error(QStringLiteral("The floor's database wants another release"));
    }
    const QList<QVariant> parameters =
        VerificationParameters({QString::fromUtf8(clerkLogin_), clerkPassword_, QString(),
                                QStringLiteral(ZEM_PROGRAM_RELEASE), QString::fromUtf8(address_),
                                ComputerName(kComputerNameLength)});
    // Of the parameters, 1 is the password's digest, 3 the release, 4 the address and 5 the
    // computer. kRecordAttempt wants the last three in the order 4, 5, 3.
    const QByteArray digest = parameters[1].toString().toUtf8();
    const QDateTime now = QDateTime::currentDateTime();
    if (!Run(db_, statement(kKeepsSignIns)).next())
        throw Error(QStringLiteral("The floor's database keeps no sign-ins"));

    qint64 attempt = 0;
    // IMMEDIATE takes the write lock before the count, so no other connection can add an attempt
    // between the count and the insert.
    exec("BEGIN IMMEDIATE");
    {
        // Counted before this attempt is inserted, so it is not among them. Passing "checking"
        // also counts attempts whose outcome is still open. The count is read but decides nothing
        // here.
        Run counted(db_, statement(kCountWrongAttempts));
        counted.bind(clerkLogin_)
            .bind(QByteArrayLiteral("checking"))
            .bind(timeText(now.addSecs(-kThrottleWindowSeconds)))
            .next();
    }
    {
        // RETURNING hands back the new row's id for kRecordOutcome. The block ends before COMMIT
        // because SQLite refuses to commit while a writing statement is still unfinished.
        Run recorded(db_, statement(kRecordAttempt));
        recorded.bind(clerkLogin_)
            .bind(timeText(now))
            .bind(QByteArrayLiteral("checking"))
            .bind(parameters[4].toString().toUtf8())
            .bind(parameters[5].toString().toUtf8())
            .bind(parameters[3].toString().toUtf8());
        if (recorded.next())
            attempt = recorded.integer(0);
    }
    // Committed before the slow hash, so the write lock is not held during it and the attempt
    // stays recorded if the check below throws.
    exec("COMMIT");

    Login own;
    qint64 change = 0;
    {
        Run clerk(db_, statement(kClerk));
        if (!clerk.bind(clerkLogin_).next())
            throw DatabaseError(QStringLiteral("GET_USER knows no bench clerk on the floor."));
        userId_ = clerk.integer(0);
        change = clerk.integer(2);
        own = {clerk.text(4), clerk.text(5)};
        if (!matchesSlowHash(QString::fromUtf8(clerk.text(1)), QString::fromUtf8(digest)))
            throw DatabaseError(QStringLiteral("GET_USER refuses the bench clerk on the floor."));
    }
    // Once the row says "accepted" instead of "checking", later counts of wrong attempts pass over
    // it.
    Run(db_, statement(kRecordOutcome)).bind(QByteArrayLiteral("accepted")).bind(attempt).execute();
    // The answer carries the scrambled login and password, but the method returns them plain,
    // since signIn opens the next connection with them.
    Run answer(db_, statement(kAnswer));
    answer.bind(scrambled(own.login))
        .bind(scrambled(own.password))
        .bind(userId_)
        .bind(change)
        .bindNull()
        .bind(qint64(0));
    answer.readAll();
    return own;
}

void FloorSession::signIn()
{
    open({kBootstrapLogin, kBootstrapPassword});
    const Login own = getUser();
    open(own);
    exec(kDayFirstDates);
    Run(db_, statement(kIssuedSheets)).readFirstRecords();
    readTeachersSorted();
    // The keys belong to one session. Until a registration with first set fills the list again,
    // lookUpWhatTheRecordShows has no sets to index.
    lookupKeys_.clear();
}

// Read whole once and sorted by name, as the program sorts the list (Dataset::sortBy): every
// name as text, ordered by the same collation, the rows' order kept among equal names.
void FloorSession::readTeachersSorted()
{
    Run teachers(db_, statement(kTeachers));
    std::vector<QString> names;
    int name = -1;
    while (teachers.next()) {
        // Found once, on the first row; an empty table never asks for the column.
        if (name < 0)
            name = teachers.columnNamed("t_fio");
        names.push_back(teachers.isNull(name) ? QString() : QString::fromUtf8(teachers.text(name)));
    }
    static const QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    // Row numbers are sorted, not the names: "B", "A" gives 1, 0.
    std::vector<int> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const QString& x = names[size_t(a)];
        const QString& y = names[size_t(b)];
        // NULL names come first and count as equal to each other, which keeps the ordering
        // consistent for the sort.
        if (x.isNull() || y.isNull())
            return x.isNull() && !y.isNull();
        return collator.compare(x, y) < 0;
    });
}

void FloorSession::registerSheet(int sheet, bool first)
{
    {
        Run rights(db_, statement(kRight));
        rights.bind(userId_).bind(qint64(sheet));
        if (!rights.next())
            throw Error(QStringLiteral("No right to sheet %1 on the floor").arg(sheet));
        // Goes on from the second row, as next() above took the first.
        rights.readFirstRecords();
    }
    {
        Run issues(db_, statement(kIssues));
        if (!issues.bind(qint64(sheet)).next())
            throw Error(QStringLiteral("Sheet %1 was not issued on the floor").arg(sheet));
        issues.readFirstRecords();
    }
    bool returned = false;
    {
        Run returns(db_, statement(kReturned));
        // A row means the sheet came back earlier, and the insert below is then skipped. With no
        // row, the Run is done and readFirstRecords steps no further.
        returned = returns.bind(qint64(sheet)).next();
        returns.readFirstRecords();
    }
    Run(db_, statement(kDaysSinceIssue)).bind(qint64(sheet)).bind(today()).readAll();
    if (!returned)
        Run(db_, statement(kRecordReturn)).bind(qint64(sheet)).bind(today()).execute();
    // Must come before the one-key lookups, which skip the keys found here.
    if (first)
        readLookups();
    readGradeRecord(sheet);
    lookUpWhatTheRecordShows();
}

// Each lookup dataset's first records, and the keys they hold.
void FloorSession::readLookups()
{
    // One set for each entry of kLookups, the mark list included though it has no one-key read, so
    // that the same index serves both.
    lookupKeys_.assign(std::size(kLookups), {});
    for (size_t i = 0; i < std::size(kLookups); ++i) {
        Run rows(db_, statement(kLookups[i].firstRecords));
        int key = -1;
        // The row count is tested before next(), so the loop takes at most kFirstRecords + 1 rows
        // and steps no further.
        for (int row = 0; row <= Dataset::kFirstRecords && rows.next(); ++row) {
            if (key < 0)
                key = rows.columnNamed(kLookups[i].keyColumn);
            // Kept as text, because the record's values are compared as text too: the number 7 is
            // "7" on both sides.
            lookupKeys_[i].known.insert(rows.text(key));
        }
    }
}

// GET_MARK_MAG as the engine runs it, under its rights, then the marks the record's kind
// allows.
void FloorSession::readGradeRecord(int sheet)
{
    {
        security_->checkExecute(QStringLiteral("GET_MARK_MAG"));
        const SqliteSecurity::ProcedureScope scope(*security_);
        // Static so that its address stays the same: statement() keeps statements by address, and
        // a local would be prepared anew or mistaken for another text.
        static const QByteArray rightToSheet = rightToSheetStatement().toUtf8();
        {
            Run right(db_, statement(rightToSheet.constData()));
            // Both no row and a zero refuse the sheet.
            if (!right.bind(qint64(sheet)).next() || right.integer(0) == 0)
                throw Error(QStringLiteral("No right to grade record %1 on the floor").arg(sheet));
        }
        Run record(db_, statement(kGradeRecord));
        if (!record.bind(qint64(sheet)).next())
            throw Error(QStringLiteral("No grade record %1 on the floor").arg(sheet));
        // Columns of the previous sheet must not survive into this one, as save takes its old
        // values from here.
        record_.clear();
        for (int c = 0; c < record.columnCount(); ++c)
            record_[record.columnName(c)] =
                record.isNull(c) ? std::nullopt : std::optional<QByteArray>(record.text(c));
        record.readFirstRecords();
    }
    const auto integer = [this](const char* column) {
        const std::optional<QByteArray>& value = record_.at(column);
        return value ? std::optional<qint64>(value->toLongLong()) : std::nullopt;
    };
    // Stays empty when the record has no mark, which save tells apart from a mark of 0; the form
    // and the version fall back to 0.
    mark_ = integer("id_estimation");
    form_ = integer("id_f_est").value_or(0);
    version_ = integer("zem_version").value_or(0);
    allowedMarks_.clear();
    // Outside the block above, so it runs after the procedure's scope has ended.
    Run marks(db_, statement(kMarks));
    marks.bind(integer("id_examination").value_or(0));
    for (int row = 0; row <= Dataset::kFirstRecords && marks.next(); ++row)
        allowedMarks_.push_back(marks.integer(0));
}

// The keys the record shows that no lookup dataset holds, each read once a session.
void FloorSession::lookUpWhatTheRecordShows()
{
    for (const size_t i : oneKeyLookupsInOrder()) {
        const std::optional<QByteArray>& key = record_.at(kLookups[i].gradeRecordColumn);
        // insert() both tests and notes the key. If group "12" is not among the first records, the
        // first sheet showing it reads it and later ones skip it; a NULL key is not looked up.
        if (!key || !lookupKeys_[i].known.insert(*key).second)
            continue;
        Run(db_, statement(kLookups[i].oneKey)).bind(key->toLongLong()).read(kLookupRecords);
    }
}

void FloorSession::save(int sheet)
{
    qint64 newMark = 0;
    // Takes the first allowed mark that differs from the present one: with 3 set and 3, 4, 5
    // allowed it takes 4, and with no mark set it takes 3. It stays 0 when the list offers none.
    for (const qint64 allowed : allowedMarks_)
        if (!mark_ || allowed != *mark_) {
            newMark = allowed;
            break;
        }
    const QByteArray number = QByteArray::number(sheet);
    const QByteArray passed =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
    exec("BEGIN");
    // The update and its four audit rows stand or fall together.
    try {
        Run(db_, statement(kSaveGradeRecord))
            .bind(newMark)
            .bind(number)
            .bind(passed)
            .bind(qint64(kExamSheetForm))
            .bind(qint64(sheet))
            .bind(version_)
            .execute();
        // Must follow the update directly, as the audit inserts would replace the count. SQLite
        // leaves out rows changed by triggers, so one saved record gives exactly 1.
        if (sqlite3_changes64(db_) != 1)
            throw Error(QStringLiteral("The floor's save of %1 changed no row").arg(sheet));
        writeAuditRow(sheet, QStringLiteral("id_estimation"),
                      mark_ ? QByteArray::number(*mark_) : QByteArrayLiteral("NULL"),
                      QByteArray::number(newMark));
        writeAuditRow(sheet, QStringLiteral("p35"), nullOr(record_.at("p35")), number);
        writeAuditRow(sheet, QStringLiteral("p36"), nullOr(record_.at("p36")), passed);
        writeAuditRow(sheet, QStringLiteral("id_f_est"), QByteArray::number(form_),
                      QByteArray::number(kExamSheetForm));
        exec("COMMIT");
    } catch (...) {
        // Sent directly and its result ignored, because exec() could throw and hide the error
        // being passed on.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void FloorSession::writeAuditRow(int sheet, const QString& field, const QByteArray& oldValue,
                                 const QByteArray& newValue)
{
    const QByteArray description =
        kChangeTemplate.arg(field, QString::fromUtf8(oldValue), QString::fromUtf8(newValue))
            .toUtf8();
    // In kAuditRow's column order: table, row, description, user, computer. The row's id goes in
    // as text.
    Run(db_, statement(kAuditRow))
        .bind(QByteArrayLiteral("mark_mag"))
        .bind(QByteArray::number(sheet))
        .bind(description)
        .bind(clerkLogin_)
        .bind(computer_)
        .execute();
}
