/*
 * Builds a small embedded database for a test and opens connections to it as its one clerk. The
 * constructor runs the schema and login scripts, adds the reference rows and the clerk, and reads
 * back the clerk's id, which addSheet needs to grant rights. Sheets are dated by counting back
 * from the day given to the constructor, not from the clock. signIn and openAsClerk use the same
 * database login: the first reopens the data module's own connection, the second returns a
 * separate one that the caller owns.
 */
#include "DeskDatabase.h"

#include "data/Connection.h"
#include "data/DM.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QFile>

namespace {

const QString kClerkDatabaseLogin = QStringLiteral("zem_u1");
const QString kClerkDatabasePassword = QStringLiteral("desk-test-password");

// The slow hash of the clerk's database password, made once per test program.
const QString& clerkPasswordHash()
{
    static const QString hash = slowHash(kClerkDatabasePassword);
    return hash;
}

QStringList referenceData()
{
    // The ids are fixed because addSheet refers to them by number. In ee, marks 1 to 4 belong to
    // examination 1 and marks 5 and 6 to examination 2; examination 3 has no row, which is what
    // kNoMarks relies on.
    return {
        "INSERT INTO [group] VALUES (1, 'ИВТ-21'), (2, 'ПМИ-22')",
        "INSERT INTO s_fio VALUES (1, 'Петров Иван Сергеевич'), (2, 'Орлова Анна Павловна')",
        "INSERT INTO t_fio VALUES (1, 'Смирнова А. В.'), (2, 'Андреев П. К.'), "
        "(3, 'Белов И. С.')",
        "INSERT INTO semester VALUES (1, 'Осенний 2026/27'), (2, 'Весенний 2026/27')",
        "INSERT INTO gr_sem_disc_exam VALUES (1, 'Математический анализ'), (2, 'Физика')",
        "INSERT INTO examination VALUES (1, 'Экзамен'), (2, 'Зачёт'), (3, 'Курсовая работа')",
        "INSERT INTO estimation VALUES (1, 'отлично'), (2, 'хорошо'), (3, 'удовлетворительно'), "
        "(4, 'неудовлетворительно'), (5, 'зачтено'), (6, 'не зачтено')",
        "INSERT INTO ee VALUES (1, 1), (2, 1), (3, 1), (4, 1), (5, 2), (6, 2)",
        "INSERT INTO f_est VALUES (1, 'Ведомость'), (2, 'Экзаменационный лист')",
    };
}

} // namespace

QString DeskDatabase::clerkDatabaseLogin()
{
    return kClerkDatabaseLogin;
}
QString DeskDatabase::clerkDatabasePassword()
{
    return kClerkDatabasePassword;
}

DeskDatabase::DeskDatabase(QDate today)
    : file_(std::make_unique<SqliteFile>(QStringList{}, QStringLiteral("zem.db")))
    , today_(today)
{
    file_->runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
    file_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
    // The clerk's database password is stored twice: hashed in zem_login and as plain text in
    // ZEM_USERS. Both must come from the same constant, or the login handed out would not match
    // the hash.
    file_->run(referenceData() +
               QStringList{QString("INSERT INTO zem_login VALUES ('%1', '%2', 'zem_clerk')")
                               .arg(kClerkDatabaseLogin, clerkPasswordHash()),
                           QString("INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, db_login, "
                                   "db_password) VALUES ('clerk', 'unused', 100, '%1', '%2')")
                               .arg(kClerkDatabaseLogin, kClerkDatabasePassword)});
    clerkId_ = file_->scalar("SELECT id_login FROM ZEM_USERS WHERE login = 'clerk'").toInt();
}

int DeskDatabase::addSheet(const Sheet& sheet)
{
    // Only the examination varies; group, student, discipline, semester, teacher and form are rows
    // of referenceData. The record's number is left to the database.
    file_->run({QString("INSERT INTO mark_mag (id_group, id_student, id_examination, "
                        "id_discipline, id_semester, id_teacher, id_f_est) "
                        "VALUES (1, 1, %1, 1, 1, 2, 1)")
                    .arg(sheet.examination)});
    // The highest id is the record just inserted, as long as ids grow and nothing else adds
    // records in between.
    const int number = file_->scalar("SELECT max(id_mark_mag) FROM mark_mag").toInt();
    QStringList rows;
    // With today at 10 October and daysAgo at 3, the sheet is issued on 7 October. A negative
    // daysAgo would give a date after today.
    if (sheet.issued)
        rows << QString("INSERT INTO pas_rot_giv (giv, giv_date) VALUES (%1, '%2')")
                    .arg(number)
                    .arg(today_.addDays(-sheet.daysAgo).toString(Qt::ISODate));
    if (sheet.right)
        rows << QString("INSERT INTO mm_user VALUES (%1, %2)").arg(clerkId_).arg(number);
    // The return is dated today whatever daysAgo is, and does not depend on the sheet having been
    // issued.
    if (sheet.returned)
        rows << QString("INSERT INTO pas_rot_ret VALUES (%1, '%2')")
                    .arg(number)
                    .arg(today_.toString(Qt::ISODate));
    file_->run(rows);
    return number;
}

void DeskDatabase::issueAgain(int sheet, int daysAgo)
{
    // Adds a second issue row and leaves the earlier one, so the sheet then has several issue
    // dates.
    file_->run({QString("INSERT INTO pas_rot_giv (giv, giv_date) VALUES (%1, '%2')")
                    .arg(sheet)
                    .arg(today_.addDays(-daysAgo).toString(Qt::ISODate))});
}

std::unique_ptr<Connection> DeskDatabase::openAsClerk() const
{
    auto con = std::make_unique<Connection>();
    con->setFileFolder(file_->folder());
    con->setConnectionString(file_->connectionString() + ";User ID=" + kClerkDatabaseLogin +
                             ";Password=" + kClerkDatabasePassword);
    con->open();
    return con;
}

void DeskDatabase::signIn(TDM_PR& dm) const
{
    // The module may still be connected from an earlier sign-in, so that connection is closed
    // before the folder and the login are changed.
    dm.ADOCon.close();
    dm.ADOCon.setFileFolder(file_->folder());
    dm.ADOCon.setConnectionString(file_->connectionString() + ";User ID=" + kClerkDatabaseLogin +
                                  ";Password=" + kClerkDatabasePassword);
    dm.ADOCon.open();
    dm.ADOCon.setDateFormatDmy();
    // The teachers' list is read through the connection just opened, so it comes after open().
    dm.ADOQ_t_fio.open();
    dm.ADOQ_t_fio.sortBy(QStringLiteral("t_fio"));
}
