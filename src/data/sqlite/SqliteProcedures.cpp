#include "SqliteProcedures.h"

#include "SqliteEngine.h"
#include "SqliteReturnRights.h"
#include "SqliteSecurity.h"
#include "data/Engine.h"
#include "data/Error.h"

#include <QRandomGenerator>
#include <functional>
#include <map>

namespace {

using Procedure = std::function<Result(SqliteEngine&, const QList<Parameter>&)>;

struct ProcedureDefinition {
    int parameterCount;
    Procedure body;
};

// GET_MARK_MAG @id_mark_mag: the grade record with that id, every column of mark_mag. A
// clerk's login reads only a record of a sheet that mm_user pairs with the clerk; the owner's
// database, without logins, is not limited. A NULL id reads no row and needs no right.
Result getMarkMag(SqliteEngine& engine, const QList<Parameter>& parameters)
{
    const Parameter id{parameters[0].value, FieldType::Integer};
    if (engine.limitedToRights() && !id.value.isNull()) {
        Result right = engine.run(rightToSheetStatement(), {id});
        if (!right.next() || right.value(0).toLongLong() == 0)
            throw engine.refusal(QString::fromUtf8(kReadWithoutRight));
    }
    return engine.run(QStringLiteral("SELECT * FROM mark_mag WHERE id_mark_mag = ?"), {id});
}

// The client's ShiftUp raises every character code of the login it is handed by this shift.
constexpr int kLoginScrambleShift = 5;
const QString kWrongLogin = QStringLiteral("Неверно ввели логин или пароль.");
const QString kSamePassword = QStringLiteral("Новый пароль должен отличаться от прежнего.");
const QString kInTransaction =
    QStringLiteral("Вход не выполнен: проверку входа нельзя вести внутри открытой транзакции. "
                   "Завершите транзакцию и повторите вход.");
const QString kBadNewDigest =
    QStringLiteral("Новый пароль не принят: программа прислала его в неверном виде. Обновите "
                   "программу или обратитесь к администратору.");
const QString kThrottled =
    QStringLiteral("Слишком много неудачных попыток входа под этим логином: вход под ним закрыт "
                   "на 15 минут. Повторите позже или обратитесь к администратору.");
// Wrong passwords of one login within the window that close it for the rest of the window.
constexpr int kWrongAttemptsAllowed = 5;
constexpr int kThrottleWindowSeconds = 15 * 60;
// The change indicator of a clerk who is asked for nothing.
constexpr int kNothingToChange = 100;
// The length of the database password that a password change gives the clerk's login.
constexpr int kDatabasePasswordLength = 24;

// A password digest as the client writes it: 32 upper-case hexadecimal digits.
bool isPasswordDigest(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    return true;
}

// A new secret for a clerk's database login: letters and digits only, which scramble to the
// same bytes in every code page.
QString newDatabasePassword()
{
    static const QLatin1StringView alphabet(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString secret;
    for (int i = 0; i < kDatabasePasswordLength; ++i)
        secret += QChar(alphabet[QRandomGenerator::system()->bounded(int(alphabet.size()))]);
    return secret;
}

QString scrambled(const QString& text)
{
    QString result = text;
    for (QChar& c : result)
        c = QChar((c.unicode() + 256 - kLoginScrambleShift) % 256);
    return result;
}

const QString kUnknownLoginHashSetting = QStringLiteral("unknown_login_hash");

// The stored hash for unknown logins; the first unknown login of a database makes it and
// stores it. Two sign-ins that make it at once keep the first one stored.
QString unknownLoginHash(Engine& engine, const QString& stored)
{
    if (!stored.isEmpty())
        return stored;
    const QString made = slowHash(QString());
    engine.run(QStringLiteral("INSERT OR IGNORE INTO zem_setting (name, value) VALUES (?, ?)"),
               {Parameter::text(kUnknownLoginHashSetting), Parameter::text(made)});
    return made;
}

Result resultRow(Engine& engine, const QString& login, const QString& password, qint64 id,
                 qint64 change, const QString& message, qint64 updateFlag)
{
    return engine.run(QStringLiteral("SELECT ? AS db_login, ? AS db_password, ? AS id_login, "
                                     "? AS pwd_change, ? AS message, ? AS update_flag"),
                      {Parameter::text(login), Parameter::text(password), Parameter::integer(id),
                       Parameter::integer(change), Parameter::text(message),
                       Parameter::integer(updateFlag)});
}

std::function<QDateTime()>& procedureClock()
{
    static std::function<QDateTime()> clock;
    return clock;
}

QDateTime procedureNow()
{
    return procedureClock() ? procedureClock()() : QDateTime::currentDateTime();
}

QString timeText(const QDateTime& time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A database made before the record of sign-ins existed signs its clerks in as before, without
// record or limit, until ZEM_SIGNIN is added. One made before seen_address existed records
// the attempts without it: the embedded engine sees no client address, and leaves it NULL.
bool keepsSignIns(Engine& engine)
{
    Result table = engine.run(
        QStringLiteral("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'ZEM_SIGNIN'"),
        {});
    return table.next();
}

// The outcome of an attempt whose password is being checked. It counts as a wrong password
// until the check has ended, so that attempts checked at the same time count each other; one
// that never ended (its workstation died in the check) counts as wrong for the whole window.
const QString kChecking = QStringLiteral("checking");

// One sign-in attempt as GET_USER answered it, or is answering it: parameters 1, 5, 6 and 4.
// Returns the attempt's row.
qint64 recordSignIn(Engine& engine, const QList<Parameter>& parameters, const QDateTime& now,
                    const QString& outcome)
{
    Result row = engine.run(
        QStringLiteral("INSERT INTO ZEM_SIGNIN (login, signed_at, outcome, address, computer, "
                       "program) VALUES (?, ?, ?, ?, ?, ?) RETURNING id_signin"),
        {Parameter::text(parameters[0].value.toString()), Parameter::text(timeText(now)),
         Parameter::text(outcome), Parameter::text(parameters[4].value.toString()),
         Parameter::text(parameters[5].value.toString()),
         Parameter::text(parameters[3].value.toString())});
    return row.next() ? row.value(0).toLongLong() : 0;
}

void recordOutcome(Engine& engine, qint64 attempt, const char* outcome)
{
    if (attempt == 0)
        return;
    engine.run(QStringLiteral("UPDATE ZEM_SIGNIN SET outcome = ? WHERE id_signin = ?"),
               {Parameter::text(QString::fromLatin1(outcome)), Parameter::integer(attempt)});
}

// The database file's write lock, from BEGIN IMMEDIATE to COMMIT: whoever holds it is alone
// to write, every other workstation waits for it (up to the engine's busy timeout). Taken at
// once rather than at the first write, so that two attempts that both counted cannot both
// go on to record.
class WriteLock {
public:
    explicit WriteLock(Engine& engine)
        : engine_(engine)
    {
        engine_.run(QStringLiteral("BEGIN IMMEDIATE"), {});
    }
    ~WriteLock()
    {
        if (held_) {
            try {
                engine_.run(QStringLiteral("ROLLBACK"), {});
            } catch (const Error&) {
                // A failed commit or write has ended the transaction already.
            }
        }
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    void commit()
    {
        engine_.run(QStringLiteral("COMMIT"), {});
        held_ = false;
    }

private:
    Engine& engine_;
    bool held_ = true;
};

// Counts the login's wrong passwords of the window and records the attempt in one write
// transaction: the attempts of every workstation, of any login, are counted and recorded one
// after another, and only for that moment, not while a password is checked. Returns the new
// attempt's row, or 0 when the login is closed (that attempt then recorded as throttled).
qint64 claimAttempt(Engine& engine, const QList<Parameter>& parameters, const QDateTime& now)
{
    WriteLock lock(engine);
    qint64 wrong = 0;
    {
        // The login as typed, exactly, as ZEM_USERS matches it, whatever the collation of the
        // column (BINARY in this schema, which its index keeps); an administrator's 'unlocked'
        // row of the login lets go of every attempt before it.
        Result counted =
            engine.run(signInCountStatement(),
                       {Parameter::text(parameters[0].value.toString()), Parameter::text(kChecking),
                        Parameter::text(timeText(now.addSecs(-kThrottleWindowSeconds)))});
        wrong = counted.next() ? counted.value(0).toLongLong() : 0;
    }
    const bool closed = wrong >= kWrongAttemptsAllowed;
    const qint64 attempt =
        recordSignIn(engine, parameters, now, closed ? QStringLiteral("throttled") : kChecking);
    lock.commit();
    return closed ? 0 : attempt;
}

// The clerk's row of ZEM_USERS, read and let go: no statement of GET_USER stays open while it
// writes, since a connection that reads while it waits to write would wait for the very
// workstations that wait for it.
struct Clerk {
    bool found = false;
    qint64 id = 0;
    QString hash;
    qint64 change = 0;
    QString refusal;
    QString databaseLogin;
    QString databasePassword;
};

// The login exactly, letter case and blanks included, whatever the column's collation.
Clerk clerkOf(Engine& engine, const QString& login)
{
    Result row = engine.run(
        QStringLiteral("SELECT id_login, pwd_hash, pwd_change, refusal, db_login, db_password "
                       "FROM ZEM_USERS WHERE login = ? COLLATE BINARY"),
        {Parameter::text(login)});
    if (!row.next())
        return {};
    return {true,
            row.value(0).toLongLong(),
            row.value(1).toString(),
            row.value(2).toLongLong(),
            row.value(3).toString(),
            row.value(4).toString(),
            row.value(5).toString()};
}

// A password change: the clerk's new password hash, and a new secret for the clerk's database
// login, in one write transaction, so that whoever knew the old secret keeps no direct access.
// The hashes are made before the write lock is taken: the clerk's chosen password slowly, the
// machine-made secret of 142 random bits fast. Returns the new secret.
QString changePassword(Engine& engine, const Clerk& clerk, const QString& newDigest, qint64 change,
                       qint64 attempt)
{
    const QString passwordHash = slowHash(newDigest);
    const QString databasePassword = newDatabasePassword();
    const QString databasePasswordHash = fastHash(databasePassword);
    const bool hasLogins = engine
                               .run(QStringLiteral("SELECT 1 FROM sqlite_schema WHERE type = "
                                                   "'table' AND name = 'zem_login'"),
                                    {})
                               .next();
    WriteLock lock(engine);
    engine.run(QStringLiteral("UPDATE ZEM_USERS SET pwd_hash = ?, pwd_change = ?, db_password = ? "
                              "WHERE id_login = ?"),
               {Parameter::text(passwordHash), Parameter::integer(change),
                Parameter::text(databasePassword), Parameter::integer(clerk.id)});
    // The login as the engine matches logins at sign-in (zem_login's own collation).
    if (hasLogins)
        engine.run(QStringLiteral("UPDATE zem_login SET password_hash = ? WHERE login = ?"),
                   {Parameter::text(databasePasswordHash), Parameter::text(clerk.databaseLogin)});
    recordOutcome(engine, attempt, "accepted");
    lock.commit();
    return databasePassword;
}

// GET_USER: login, password digest, new password digest or NULL, program and version,
// address, computer name, login again, and two texts of the client's. Answers with one row,
// as its SQL Server twin does: a program other than the current release gets the update flag
// 2 and nothing else; a clerk whose password matches gets the scrambled database login and
// password, the id and the change indicator, unless the account is refused or a change is
// demanded (indicator below 0) and this call makes none. Every attempt is recorded in
// ZEM_SIGNIN; a login with five wrong passwords (or five tries of an unknown login) within 15
// minutes is refused, the right password too, until the window has passed or an administrator
// unlocks it, however many attempts are sent at the same time. Called inside a transaction of
// the caller's, which could undo the record of the attempt, it checks and records nothing.
Result getUser(SqliteEngine& engine, const QList<Parameter>& parameters)
{
    if (engine.insideTransaction())
        return resultRow(engine, {}, {}, 0, kNothingToChange, kInTransaction, 0);
    const QString login = parameters[0].value.toString();
    const QString digest = parameters[1].value.toString();
    const QString newDigest = parameters[2].value.toString();
    const QString program = parameters[3].value.toString();

    // One row, with or without a current release. The hash for unknown logins is read with
    // it on every call, whichever login comes, so that reading it tells no login either.
    QVariant currentRelease;
    QString storedUnknownLoginHash;
    {
        Result release = engine.run(
            QStringLiteral("SELECT (SELECT current_release FROM ZEM_RELEASE WHERE id = 1), "
                           "(SELECT value FROM zem_setting WHERE name = ?)"),
            {Parameter::text(kUnknownLoginHashSetting)});
        release.next();
        currentRelease = release.value(0);
        storedUnknownLoginHash = release.value(1).toString();
    }
    const QDateTime now = procedureNow();
    const bool recorded = keepsSignIns(engine);
    if (!currentRelease.isNull() && currentRelease.toString() != program) {
        if (recorded)
            recordSignIn(engine, parameters, now, QStringLiteral("update"));
        return resultRow(engine, {}, {}, 0, kNothingToChange, {}, 2);
    }
    const qint64 attempt = recorded ? claimAttempt(engine, parameters, now) : 0;
    if (recorded && attempt == 0)
        return resultRow(engine, {}, {}, 0, kNothingToChange, kThrottled, 0);

    const Clerk clerk = clerkOf(engine, login);
    // An unknown login costs a hash like a known one, so the time taken tells no login.
    const bool matches = matchesSlowHash(
        clerk.found ? clerk.hash : unknownLoginHash(engine, storedUnknownLoginHash), digest);
    if (!clerk.found || !matches) {
        recordOutcome(engine, attempt, "wrong");
        return resultRow(engine, {}, {}, 0, kNothingToChange, kWrongLogin, 0);
    }
    if (!clerk.refusal.isEmpty()) {
        recordOutcome(engine, attempt, "refused");
        return resultRow(engine, {}, {}, 0, kNothingToChange, clerk.refusal, 0);
    }
    if (!newDigest.isEmpty() && !isPasswordDigest(newDigest)) {
        recordOutcome(engine, attempt, "refused");
        return resultRow(engine, {}, {}, 0, kNothingToChange, kBadNewDigest, 0);
    }
    if (!newDigest.isEmpty() && newDigest.compare(digest, Qt::CaseInsensitive) == 0) {
        recordOutcome(engine, attempt, "refused");
        return resultRow(engine, {}, {}, 0, kNothingToChange, kSamePassword, 0);
    }

    if (!newDigest.isEmpty()) {
        const QString databasePassword =
            changePassword(engine, clerk, newDigest, kNothingToChange, attempt);
        return resultRow(engine, scrambled(clerk.databaseLogin), scrambled(databasePassword),
                         clerk.id, kNothingToChange, {}, 0);
    }
    recordOutcome(engine, attempt, "accepted");
    // A demanded change is made before the database login is handed out: the client asks for
    // it by the indicator alone.
    if (clerk.change < 0)
        return resultRow(engine, {}, {}, clerk.id, clerk.change, {}, 0);
    return resultRow(engine, scrambled(clerk.databaseLogin), scrambled(clerk.databasePassword),
                     clerk.id, clerk.change, {}, 0);
}

const std::map<QString, ProcedureDefinition>& procedures()
{
    static const std::map<QString, ProcedureDefinition> all = {
        {QStringLiteral("get_mark_mag"), {1, getMarkMag}},
        {QStringLiteral("get_user"), {9, getUser}},
    };
    return all;
}

} // namespace

QString signInCountStatement()
{
    return QStringLiteral("SELECT count(*) FROM ZEM_SIGNIN WHERE login = ?1 COLLATE BINARY AND "
                          "outcome IN ('wrong', ?2) AND signed_at > ?3 AND id_signin > "
                          "coalesce((SELECT max(id_signin) FROM ZEM_SIGNIN WHERE login = ?1 "
                          "COLLATE BINARY AND outcome = 'unlocked'), 0)");
}

void setSqliteProcedureClock(std::function<QDateTime()> clock)
{
    procedureClock() = std::move(clock);
}

Result callSqliteProcedure(SqliteEngine& engine, const QString& name,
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
    return procedure.body(engine, arguments);
}
