#include "FloorSession.h"

#include "BenchSite.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "data/sqlite/SqliteFunctions.h"
#include "data/sqlite/SqliteSecurity.h"
#include "platform/Workstation.h"
#include "signin/PasswordDigest.h"

#include <QDateTime>
#include <sqlite3.h>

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

constexpr int kComputerNameLength = 100;
const QString kChangeTemplate = QStringLiteral("Поле \"%1\" изменило значение \"%2\" на \"%3\".");

// One use of a kept statement: binds in order, steps, and resets when done.
class Run {
public:
    Run(sqlite3* db, sqlite3_stmt* statement)
        : db_(db)
        , statement_(statement)
    {
    }
    ~Run() { sqlite3_reset(statement_); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Run& bind(qint64 value)
    {
        sqlite3_bind_int64(statement_, next_++, value);
        return *this;
    }
    Run& bind(const QByteArray& text)
    {
        sqlite3_bind_text(statement_, next_++, text.constData(), int(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Run& bindNull()
    {
        sqlite3_bind_null(statement_, next_++);
        return *this;
    }
    // The next row, every column read; false after the last.
    bool next()
    {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_DONE)
            return false;
        if (result != SQLITE_ROW)
            throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
        readColumns();
        return true;
    }
    void execute()
    {
        if (sqlite3_step(statement_) != SQLITE_DONE)
            throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
    }
    void readAll()
    {
        while (next()) {
        }
    }
    // As many rows as a dataset reads on opening, or fewer when the result ends.
    void readFirstRecords()
    {
        for (int row = 0; row <= Dataset::kFirstRecords && next(); ++row) {
        }
    }
    qint64 integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    QByteArray text(int column) const
    {
        return QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement_, column)),
                          sqlite3_column_bytes(statement_, column));
    }

private:
    // What any client must do with a row it fetches: take each value out of the engine.
    void readColumns()
    {
        for (int c = 0, n = sqlite3_column_count(statement_); c < n; ++c) {
            if (sqlite3_column_type(statement_, c) == SQLITE_TEXT)
                sqlite3_column_text(statement_, c);
            else
                sqlite3_column_int64(statement_, c);
        }
    }

    sqlite3* db_;
    sqlite3_stmt* statement_;
    int next_ = 1;
};

QByteArray today()
{
    return QDate::currentDate().toString(Qt::ISODate).toUtf8();
}

QByteArray nullOr(const std::optional<qint64>& value)
{
    return value ? QByteArray::number(*value) : QByteArrayLiteral("NULL");
}

} // namespace

// The audit rows' workstation is fixed: asking the system for its address is the client's
// work, not the statements'.
FloorSession::FloorSession(QString databasePath)
    : databasePath_(std::move(databasePath))
    , computer_(ComputerName(kComputerNameLength).toUtf8() + "\\127.0.0.1")
{
}

FloorSession::~FloorSession()
{
    close();
}

void FloorSession::open(const Login& login)
{
    close();
    if (sqlite3_open_v2(databasePath_.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
    registerSqliteFunctions(db_);
    checkLogin(login);
}

void FloorSession::close()
{
    for (const auto& [sql, statement] : statements_)
        sqlite3_finalize(statement);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
}

sqlite3_stmt* FloorSession::statement(const char* sql)
{
    sqlite3_stmt*& kept = statements_[sql];
    if (!kept && sqlite3_prepare_v2(db_, sql, -1, &kept, nullptr) != SQLITE_OK)
        throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db_)));
    return kept;
}

// The engine's part of opening a connection: the login's password and its role's rights.
void FloorSession::checkLogin(const Login& login)
{
    QByteArray role;
    {
        Run account(db_, statement("SELECT password_hash, role FROM zem_login WHERE login = ?"));
        account.bind(login.login);
        if (!account.next() || !matchesLoginHash(QString::fromUtf8(account.text(0)),
                                                 QString::fromUtf8(login.password)))
            throw DatabaseError(QStringLiteral("Login failed for the floor."));
        role = account.text(1);
    }
    Run grants(db_, statement("SELECT lower(permission) || ':' || lower(object) FROM zem_grant "
                              "WHERE role = ?"));
    grants.bind(role).readAll();
}

// GET_USER's statements as the engine runs them, and its answer: the clerk's own login.
FloorSession::Login FloorSession::getUser()
{
    Run(db_, statement("SELECT current_release FROM ZEM_RELEASE WHERE id = 1")).readAll();
    Run clerk(db_, statement("SELECT id_login, pwd_hash, pwd_change, refusal, db_login, "
                             "db_password FROM ZEM_USERS WHERE login = ?"));
    clerk.bind(QByteArray(kBenchClerkLogin));
    if (!clerk.next() || !matchesSlowHash(QString::fromUtf8(clerk.text(1)),
                                          PasswordDigest(QString::fromLatin1(kBenchClerkPassword))))
        throw DatabaseError(QStringLiteral("GET_USER refuses the bench clerk on the floor."));
    userId_ = clerk.integer(0);
    const Login own{clerk.text(4), clerk.text(5)};
    Run answer(db_, statement("SELECT ? AS db_login, ? AS db_password, ? AS id_login, "
                              "? AS pwd_change, ? AS message, ? AS update_flag"));
    answer.bind(own.login)
        .bind(own.password)
        .bind(userId_)
        .bind(clerk.integer(2))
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
    Run(db_, statement("Select * from pas_rot_giv")).readFirstRecords();
    Run(db_, statement("select * from t_fio")).readAll();
    Run(db_, statement("SELECT zem_set_dateformat('dmy')")).readAll();
}

void FloorSession::registerSheet(int sheet, bool first, bool withWindow)
{
    {
        Run rights(db_, statement("select * from mm_user where id_login = ? and id_mark_mag = ?"));
        if (!rights.bind(userId_).bind(qint64(sheet)).next())
            throw Error(QStringLiteral("No right to sheet %1 on the floor").arg(sheet));
    }
    QByteArray issued;
    {
        Run issues(db_,
                   statement("select * from pas_rot_giv where giv = ? order by giv_date desc"));
        if (!issues.bind(qint64(sheet)).next())
            throw Error(QStringLiteral("Sheet %1 was not issued on the floor").arg(sheet));
        issued = issues.text(2);
        issues.readAll();
    }
    bool returned = false;
    {
        Run returns(db_, statement("select * from pas_rot_ret where ret = ?"));
        returned = returns.bind(qint64(sheet)).next();
        returns.readAll();
    }
    Run(db_, statement("select zem_datediff_day(?, ?) as diffdate"))
        .bind(issued)
        .bind(today())
        .readAll();
    if (!returned)
        Run(db_, statement("INSERT INTO [pas_rot_ret] ([ret], [ret_date]) VALUES (?, ?)"))
            .bind(qint64(sheet))
            .bind(today())
            .execute();
    if (first)
        readLookups();
    readGradeRecord(sheet);
    if (withWindow)
        lookUpWhatTheWindowShows();
}

void FloorSession::readLookups()
{
    for (const char* lookup : {"SELECT * FROM [semester]", "select * from f_est",
                               "SELECT * FROM [examination]", "select * from estimation"})
        Run(db_, statement(lookup)).readFirstRecords();
    keyedLookups_ = {
        {"select * from gr_sem_disc_exam",
         "SELECT * FROM gr_sem_disc_exam WHERE id_discipline = ?",
         kDisciplineColumn,
         {}},
        {"SELECT  * FROM [group]", "SELECT * FROM [group] WHERE id_group = ?", kGroupColumn, {}},
        {"select * from s_fio", "SELECT * FROM s_fio WHERE id_student = ?", kStudentColumn, {}},
    };
    for (KeyedLookup& lookup : keyedLookups_) {
        Run first(db_, statement(lookup.firstRecords));
        for (int row = 0; row <= Dataset::kFirstRecords && first.next(); ++row)
            lookup.known.insert(first.integer(0));
    }
}

void FloorSession::lookUpWhatTheWindowShows()
{
    for (KeyedLookup& lookup : keyedLookups_) {
        const qint64 key = gradeRecordKeys_.at(lookup.gradeRecordColumn);
        if (!lookup.known.insert(key).second)
            continue;
        Run(db_, statement(lookup.oneKey)).bind(key).readAll();
    }
}

void FloorSession::readGradeRecord(int sheet)
{
    qint64 examination = 0;
    {
        Run record(db_, statement("SELECT * FROM mark_mag WHERE id_mark_mag = ?"));
        if (!record.bind(qint64(sheet)).next())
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
    Run marks(db_, statement("select estimation.id_estimation,estimation.p31 from estimation, "
                             "ee where estimation.id_estimation = ee.id_estimation and "
                             "ee.id_exmination=?"));
    marks.bind(examination);
    while (marks.next())
        allowedMarks_.push_back(marks.integer(0));
}

void FloorSession::save(int sheet)
{
    qint64 newMark = 0;
    for (const qint64 allowed : allowedMarks_)
        if (!mark_ || allowed != *mark_) {
            newMark = allowed;
            break;
        }
    const QByteArray number = QByteArray::number(sheet);
    const QByteArray passed =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
    Run(db_, statement("UPDATE [mark_mag] SET [id_estimation] = ?, [p35] = ?, [p36] = ?, "
                       "[id_f_est] = ? WHERE [id_mark_mag] = ? AND [zem_version] = ?"))
        .bind(newMark)
        .bind(number)
        .bind(passed)
        .bind(qint64(kExamSheetForm))
        .bind(qint64(sheet))
        .bind(version_)
        .execute();
    writeAuditRow(sheet, QStringLiteral("id_estimation"), nullOr(mark_),
                  QByteArray::number(newMark));
    writeAuditRow(sheet, QStringLiteral("p35"), "NULL", number);
    writeAuditRow(sheet, QStringLiteral("p36"), "NULL", passed);
    writeAuditRow(sheet, QStringLiteral("id_f_est"), QByteArray::number(form_),
                  QByteArray::number(kExamSheetForm));
}

void FloorSession::writeAuditRow(int sheet, const QString& field, const QByteArray& oldValue,
                                 const QByteArray& newValue)
{
    const QByteArray description =
        kChangeTemplate.arg(field, QString::fromUtf8(oldValue), QString::fromUtf8(newValue))
            .toUtf8();
    Run(db_, statement("insert into ZEM_LOG ([table], [row_id], [descr], [ZEM_User], [comp]) "
                       "values (?, ?, ?, ?, ?)"))
        .bind(QByteArrayLiteral("mark_mag"))
        .bind(qint64(sheet))
        .bind(description)
        .bind(QByteArray(kBenchClerkLogin))
        .bind(computer_)
        .execute();
}
