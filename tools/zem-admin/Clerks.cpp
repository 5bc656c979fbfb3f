#include "Clerks.h"

#include "AdminDatabase.h"
#include "data/Error.h"
#include "data/sqlite/SqliteSecurity.h"
#include "signin/PasswordDigest.h"

#include <QRandomGenerator>

namespace {

constexpr int kDatabasePasswordLength = 24;
// The most that the settings file keeps of a value: 20 letters and digits are some 119 bits.
constexpr int kBootstrapPasswordLength = 20;

// Letters and digits: every engine's login and every driver's connection value carries them
// as they are (FreeTDS cannot carry a "}"), and 24 of them are some 142 bits.
const QString& databasePasswordCharacters()
{
    static const QString characters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    return characters;
}

QString randomPassword(int length)
{
    const QString& characters = databasePasswordCharacters();
    QRandomGenerator* random = QRandomGenerator::system();
    QString password;
    for (int i = 0; i < length; ++i)
        password += characters.at(random->bounded(int(characters.size())));
    return password;
}

QString randomDatabasePassword()
{
    return randomPassword(kDatabasePasswordLength);
}

// What ZEM_USERS.pwd_hash holds: the slow hash of the digest that the client sends.
QString clerkPasswordHash(const QString& password)
{
    return slowHash(PasswordDigest(password));
}

// The id that AUTOINCREMENT would give the next clerk: one above the largest ever given, which
// SQLite keeps in sqlite_sequence. Known in advance, it names the clerk's database login.
qint64 nextClerkId(AdminDatabase& db)
{
    return db
        .scalar(QStringLiteral("SELECT coalesce(max(seq), 0) + 1 FROM sqlite_sequence "
                               "WHERE name = 'ZEM_USERS'"))
        .toLongLong();
}

void refuseExistingLogin(AdminDatabase& db, const QString& login)
{
    const QVariant found =
        db.scalar(QStringLiteral("SELECT 1 FROM ZEM_USERS WHERE login = ?"), {login});
    if (!found.isNull())
        throw Error(QStringLiteral("Сотрудник с логином '%1' уже есть.").arg(login));
}

Error noClerk(const QString& login)
{
    return Error(QStringLiteral("Сотрудника с логином '%1' нет.").arg(login));
}

// ZEM_USERS.login is compared as stored: letter case and trailing blanks count, as GET_USER
// compares it.
qint64 clerkId(AdminDatabase& db, const QString& login)
{
    const QVariant id =
        db.scalar(QStringLiteral("SELECT id_login FROM ZEM_USERS WHERE login = ?"), {login});
    if (id.isNull())
        throw noClerk(login);
    return id.toLongLong();
}

// Gives the clerk's database login a new random password, in ZEM_USERS for GET_USER to hand
// out and in zem_login for the engine to check.
void renewDatabasePassword(AdminDatabase& db, qint64 id)
{
    const QString databasePassword = randomDatabasePassword();
    const QString databaseLogin =
        db.scalar(QStringLiteral("UPDATE ZEM_USERS SET db_password = ? WHERE id_login = ? "
                                 "RETURNING db_login"),
                  {databasePassword, id})
            .toString();
    const QList<QVariantList> renewed =
        db.rows(QStringLiteral("UPDATE zem_login SET password_hash = ? WHERE login = ? "
                               "RETURNING login"),
                {fastHash(databasePassword), databaseLogin});
    if (renewed.size() != 1)
        throw Error(QStringLiteral("Учётной записи базы данных '%1' этого сотрудника нет в "
                                   "zem_login: сотрудник не сможет войти, пока её не добавят.")
                        .arg(databaseLogin));
}

// A login whose password a machine made (a clerk's database login, the bootstrap login),
// stored with the fast keyed hash: its check at every sign-in costs no time and no memory.
void addDatabaseLogin(AdminDatabase& db, const QString& login, const QString& password,
                      const QString& role)
{
    db.run(QStringLiteral("INSERT INTO zem_login (login, password_hash, role) VALUES (?, ?, ?)"),
           {login, fastHash(password), role});
}

QString databaseLoginOf(AdminDatabase& db, qint64 id)
{
    return db.scalar(QStringLiteral("SELECT db_login FROM ZEM_USERS WHERE id_login = ?"), {id})
        .toString();
}

} // namespace

qint64 addClerk(AdminDatabase& db, const NewClerk& clerk)
{
    refuseExistingLogin(db, clerk.login);
    const qint64 id = nextClerkId(db);
    const QString databaseLogin = QStringLiteral("zem_u%1").arg(id);
    const QString databasePassword = randomDatabasePassword();
    db.run(QStringLiteral("INSERT INTO ZEM_USERS (id_login, login, pwd_hash, pwd_change, refusal, "
                          "db_login, db_password) VALUES (?, ?, ?, ?, ?, ?, ?)"),
           {id, clerk.login, clerkPasswordHash(clerk.password), int(clerk.passwordChange),
            clerk.refusal.isEmpty() ? QVariant() : QVariant(clerk.refusal), databaseLogin,
            databasePassword});
    addDatabaseLogin(db, databaseLogin, databasePassword, QStringLiteral("zem_clerk"));
    return id;
}

QString setClerkPassword(AdminDatabase& db, const QString& login, const QString& password)
{
    const qint64 id = clerkId(db, login);
    db.run(QStringLiteral("UPDATE ZEM_USERS SET pwd_hash = ?, pwd_change = ? WHERE id_login = ?"),
           {clerkPasswordHash(password), int(PasswordChange::None), id});
    renewDatabasePassword(db, id);
    return databaseLoginOf(db, id);
}

QString setClerkRefusal(AdminDatabase& db, const QString& login, const QString& refusal)
{
    const qint64 id = clerkId(db, login);
    db.run(QStringLiteral("UPDATE ZEM_USERS SET refusal = ? WHERE id_login = ?"),
           {refusal.isEmpty() ? QVariant() : QVariant(refusal), id});
    return databaseLoginOf(db, id);
}

void unlockSignIns(AdminDatabase& db, const QString& login)
{
    if (db.scalar(QStringLiteral("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND "
                                 "name = 'ZEM_SIGNIN'"))
            .isNull())
        throw Error(QStringLiteral("База данных не ведёт учёт входов: её создали до этого учёта "
                                   "и его предела, и ни один логин не заблокирован."));
    clerkId(db, login);
    db.run(QStringLiteral("INSERT INTO ZEM_SIGNIN (login, signed_at, outcome) VALUES "
                          "(?, datetime('now', 'localtime'), 'unlocked')"),
           {login});
}

void grantSheets(AdminDatabase& db, const QString& login, const QList<qint64>& sheets)
{
    const qint64 id = clerkId(db, login);
    for (const qint64 sheet : sheets) {
        if (db.scalar(QStringLiteral("SELECT 1 FROM mark_mag WHERE id_mark_mag = ?"), {sheet})
                .isNull())
            throw Error(QStringLiteral("Ведомости %1 нет в mark_mag: права даются только на "
                                       "существующие ведомости. Права не выданы.")
                            .arg(sheet));
        db.run(
            QStringLiteral("INSERT OR IGNORE INTO mm_user (id_login, id_mark_mag) VALUES (?, ?)"),
            {id, sheet});
    }
}

void addBootstrapLogin(AdminDatabase& db, const QString& login, const QString& password)
{
    addDatabaseLogin(db, login, password, QStringLiteral("zem_bootstrap"));
}

QString newBootstrapPassword()
{
    return randomPassword(kBootstrapPasswordLength);
}
