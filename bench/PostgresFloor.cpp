#include "PostgresFloor.h"

#include "data/Dataset.h"
#include "data/Engine.h"
#include "data/Error.h"
#include "data/postgresql/PostgresClient.h"
#include "data/postgresql/PostgresEngine.h"
#include "platform/Workstation.h"
#include "signin/PasswordDigest.h"
#include "signin/SettingsFile.h"

#include <QDateTime>
#include <libpq-fe.h>
#include <memory>

namespace {

constexpr int kExamSheetForm = 2;
// The columns of mark_mag that the window's lookups into large tables start from.
constexpr int kGroupColumn = 1;
constexpr int kStudentColumn = 2;
constexpr int kExaminationColumn = 3;
constexpr int kMarkColumn = 4;
constexpr int kDisciplineColumn = 5;
constexpr int kFormColumn = 8;
// The row's version, which the save's WHERE compares as the program's does.
constexpr int kVersionColumn = 14;
// get_user's answer: the scrambled role and password, the clerk's id.
constexpr int kRoleColumn = 0;
constexpr int kRolePasswordColumn = 1;
constexpr int kClerkIdColumn = 2;
constexpr int kMessageColumn = 4;

constexpr int kComputerNameLength = 100;
const QString kChangeTemplate = QStringLiteral("Поле \"%1\" изменило значение \"%2\" на \"%3\".");

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

void check(pg_conn* conn, const PGresult* result)
{
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw DatabaseError(QString::fromUtf8(PQerrorMessage(conn)).trimmed());
}

QByteArray today()
{
    return QDate::currentDate().toString(Qt::ISODate).toUtf8();
}

QByteArray nullOr(const std::optional<qint64>& value)
{
    return value ? QByteArray::number(*value) : QByteArrayLiteral("NULL");
}

} // namespace

// The rows of one statement, on the client already; next() takes every value of a row out.
class PostgresFloor::Rows {
public:
    explicit Rows(ResultHandle result)
        : result_(std::move(result))
    {
    }
    bool next()
    {
        if (row_ + 1 >= PQntuples(result_.get()))
            return false;
        ++row_;
        for (int c = 0, n = PQnfields(result_.get()); c < n; ++c)
            taken_ += PQgetlength(result_.get(), row_, c) + (PQgetvalue(result_.get(), row_, c)[0]);
        return true;
    }
    void readAll()
    {
        while (next()) {
        }
    }
    qint64 integer(int column) const
    {
        return QByteArray(PQgetvalue(result_.get(), row_, column)).toLongLong();
    }
    bool isNull(int column) const { return PQgetisnull(result_.get(), row_, column) == 1; }
    QByteArray text(int column) const
    {
        return QByteArray(PQgetvalue(result_.get(), row_, column),
                          PQgetlength(result_.get(), row_, column));
    }

private:
    ResultHandle result_;
    int row_ = -1;
    qint64 taken_ = 0;
};

PostgresFloor::PostgresFloor(PostgresPlace place, QString clerkLogin, QString clerkPassword)
    : place_(std::move(place))
    , clerkLogin_(clerkLogin.toUtf8())
    , clerkDigest_(PasswordDigest(clerkPassword).toLatin1())
    , computer_(ComputerName(kComputerNameLength).toUtf8() + "\\127.0.0.1")
{
}

PostgresFloor::~PostgresFloor()
{
    close();
}

// A connection as the engine opens one: the same keys, TLS checked, the session's settings.
void PostgresFloor::open(const QByteArray& login, const QByteArray& password)
{
    close();
    requirePostgresClient();
    const PostgresConnectionValues values(place_.host, place_.port, place_.database,
                                          QString::fromUtf8(login), QString::fromUtf8(password));
    conn_ = PQconnectdbParams(values.keys(), values.values(), 0);
    if (PQstatus(conn_) != CONNECTION_OK)
        throw DatabaseError(QString::fromUtf8(PQerrorMessage(conn_)).trimmed());
    ResultHandle settings(PQexec(conn_, QStringLiteral("SET DateStyle = 'ISO, MDY'; "
                                                       "SET statement_timeout = %1; SET "
                                                       "lock_timeout = %2")
                                            .arg(kStatementTimeoutSeconds * 1000)
                                            .arg(PostgresEngine::kLockTimeoutMs)
                                            .toUtf8()
                                            .constData()),
                          &PQclear);
    check(conn_, settings.get());
}

void PostgresFloor::close()
{
    statements_.clear();
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

const char* PostgresFloor::prepared(const char* sql, int parameterCount)
{
    QByteArray& name = statements_[sql];
    if (name.isEmpty()) {
        name = "floor_" + QByteArray::number(qulonglong(statements_.size()));
        const QByteArray text = postgresStatement(QString::fromUtf8(sql)).toUtf8();
        ResultHandle result(
            PQprepare(conn_, name.constData(), text.constData(), parameterCount, nullptr),
            &PQclear);
        check(conn_, result.get());
    }
    return statements_[sql].constData();
}

PostgresFloor::Rows PostgresFloor::run(const char* sql, const std::vector<QByteArray>& values,
                                       const std::vector<bool>& nulls)
{
    std::vector<const char*> texts;
    for (size_t i = 0; i < values.size(); ++i)
        texts.push_back(i < nulls.size() && nulls[i] ? nullptr : values[i].constData());
    const char* name = prepared(sql, int(values.size()));
    ResultHandle result(
        PQexecPrepared(conn_, name, int(texts.size()), texts.data(), nullptr, nullptr, 0),
        &PQclear);
    check(conn_, result.get());
    return Rows(std::move(result));
}

// One round trip: the statement's first records through a cursor of a transaction of its own.
PostgresFloor::Rows PostgresFloor::firstRecords(const char* sql)
{
    const QByteArray batch = QStringLiteral("BEGIN; DECLARE zem_floor NO SCROLL CURSOR FOR %1; "
                                            "FETCH %2 FROM zem_floor; CLOSE zem_floor; COMMIT")
                                 .arg(postgresStatement(QString::fromUtf8(sql)))
                                 .arg(Dataset::kFirstRecords + 1)
                                 .toUtf8();
    if (!PQsendQuery(conn_, batch.constData()))
        throw DatabaseError(QString::fromUtf8(PQerrorMessage(conn_)).trimmed());
    ResultHandle fetched(nullptr, &PQclear);
    while (PGresult* each = PQgetResult(conn_)) {
        ResultHandle result(each, &PQclear);
        check(conn_, result.get());
        if (PQresultStatus(result.get()) == PGRES_TUPLES_OK)
            fetched = std::move(result);
    }
    if (!fetched)
        throw DatabaseError(QStringLiteral("The floor's cursor gave no rows."));
    return Rows(std::move(fetched));
}

void PostgresFloor::signIn()
{
    open(place_.bootstrapLogin.toUtf8(), place_.bootstrapPassword.toUtf8());
    // get_user is a procedure that commits the attempt: its answer comes as its six output
    // parameters, as the program's engine calls it.
    Rows answer = run("CALL \"get_user\"($1, $2, $3, $4, $5, $6, $7, $8, $9, NULL, NULL, NULL, "
                      "NULL, NULL, NULL)",
                      {clerkLogin_,
                       clerkDigest_,
                       {},
                       "ZEM 19",
                       "127.0.0.1",
                       ComputerName(kComputerNameLength).toUtf8(),
                       clerkLogin_,
                       "0",
                       "4"},
                      {false, false, true});
    if (!answer.next() || !answer.text(kMessageColumn).isEmpty())
        throw DatabaseError(QStringLiteral("get_user refuses the bench clerk on the floor."));
    userId_ = answer.integer(kClerkIdColumn);
    const QByteArray role = ShiftUp(answer.text(kRoleColumn));
    const QByteArray password = ShiftUp(answer.text(kRolePasswordColumn));
    open(role, password);
    firstRecords("Select * from pas_rot_giv").readAll();
    run("select * from t_fio", {}).readAll();
    ResultHandle dayFirst(PQexec(conn_, "SET DateStyle = 'ISO, DMY'"), &PQclear);
    check(conn_, dayFirst.get());
}

void PostgresFloor::registerSheet(int sheet, bool first, bool withWindow)
{
    const QByteArray number = QByteArray::number(sheet);
    if (!run("select * from mm_user where id_login = ? and id_mark_mag = ?",
             {QByteArray::number(userId_), number})
             .next())
        throw Error(QStringLiteral("No right to sheet %1 on the floor").arg(sheet));
    QByteArray issued;
    {
        Rows issues =
            run("select * from pas_rot_giv where giv = ? order by giv_date desc", {number});
        if (!issues.next())
            throw Error(QStringLiteral("Sheet %1 was not issued on the floor").arg(sheet));
        issued = issues.text(2);
        issues.readAll();
    }
    Rows returns = run("select * from pas_rot_ret where ret = ?", {number});
    const bool returned = returns.next();
    returns.readAll();
    run("select (0 - (CAST(? AS date) - CAST(? AS date))) as diffdate", {issued, today()})
        .readAll();
    if (!returned)
        run("INSERT INTO [pas_rot_ret] ([ret], [ret_date]) VALUES (?, ?)", {number, today()});
    if (first)
        readLookups();
    readGradeRecord(sheet);
    if (!withWindow)
        return;
    for (KeyedLookup& lookup : keyedLookups_) {
        const qint64 key = gradeRecordKeys_.at(lookup.gradeRecordColumn);
        if (lookup.known.insert(key).second)
            run(lookup.oneKey, {QByteArray::number(key)}).readAll();
    }
}

void PostgresFloor::readLookups()
{
    for (const char* lookup : {"SELECT * FROM [semester]", "select * from f_est",
                               "SELECT * FROM [examination]", "select * from estimation"})
        firstRecords(lookup).readAll();
    // The window's one-key lookups in the form the data layer writes them.
    keyedLookups_ = {
        {"select * from gr_sem_disc_exam",
         "SELECT * FROM (select * from gr_sem_disc_exam) AS zem_one WHERE [id_discipline] = ?",
         kDisciplineColumn,
         {}},
        {"SELECT  * FROM [group]",
         "SELECT * FROM (SELECT * FROM [group]) AS zem_one WHERE [id_group] = ?",
         kGroupColumn,
         {}},
        {"select * from s_fio",
         "SELECT * FROM (select * from s_fio) AS zem_one WHERE [id_student] = ?",
         kStudentColumn,
         {}},
    };
    for (KeyedLookup& lookup : keyedLookups_) {
        Rows rows = firstRecords(lookup.table);
        while (rows.next())
            lookup.known.insert(rows.integer(0));
    }
}

void PostgresFloor::readGradeRecord(int sheet)
{
    qint64 examination = 0;
    {
        Rows record = run("SELECT * FROM \"get_mark_mag\"($1)", {QByteArray::number(sheet)});
        if (!record.next())
            throw Error(QStringLiteral("No grade record %1 on the floor").arg(sheet));
        examination = record.integer(kExaminationColumn);
        mark_ = record.isNull(kMarkColumn) ? std::nullopt
                                           : std::optional<qint64>(record.integer(kMarkColumn));
        form_ = record.integer(kFormColumn);
        version_ = record.integer(kVersionColumn);
        for (const int column : {kGroupColumn, kStudentColumn, kDisciplineColumn})
            gradeRecordKeys_[column] = record.integer(column);
    }
    allowedMarks_.clear();
    Rows marks = run("select estimation.id_estimation,estimation.p31 from estimation, ee where "
                     "estimation.id_estimation = ee.id_estimation and ee.id_exmination=?",
                     {QByteArray::number(examination)});
    while (marks.next())
        allowedMarks_.push_back(marks.integer(0));
}

void PostgresFloor::save(int sheet)
{
    qint64 newMark = 0;
    for (const qint64 allowed : allowedMarks_)
        if (!mark_ || allowed != *mark_) {
            newMark = allowed;
            break;
        }
    const QByteArray number = QByteArray::number(sheet);
    const QByteArray passed =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
    ResultHandle begin(PQexec(conn_, "BEGIN"), &PQclear);
    check(conn_, begin.get());
    run("UPDATE [mark_mag] SET [id_estimation] = ?, [p35] = ?, [p36] = ?, [id_f_est] = ? "
        "WHERE [id_mark_mag] = ? AND [zem_version] = ?",
        {QByteArray::number(newMark), number, passed, QByteArray::number(kExamSheetForm), number,
         QByteArray::number(version_)});
    writeAuditRow(sheet, QStringLiteral("id_estimation"), nullOr(mark_),
                  QByteArray::number(newMark));
    writeAuditRow(sheet, QStringLiteral("p35"), "NULL", number);
    writeAuditRow(sheet, QStringLiteral("p36"), "NULL", passed);
    writeAuditRow(sheet, QStringLiteral("id_f_est"), QByteArray::number(form_),
                  QByteArray::number(kExamSheetForm));
    ResultHandle commit(PQexec(conn_, "COMMIT"), &PQclear);
    check(conn_, commit.get());
}

void PostgresFloor::writeAuditRow(int sheet, const QString& field, const QByteArray& oldValue,
                                  const QByteArray& newValue)
{
    run("insert into ZEM_LOG ([table], [row_id], [descr], [ZEM_User], [comp]) "
        "values (?, ?, ?, ?, ?)",
        {"mark_mag", QByteArray::number(sheet),
         kChangeTemplate.arg(field, QString::fromUtf8(oldValue), QString::fromUtf8(newValue))
             .toUtf8(),
         clerkLogin_, computer_});
}
