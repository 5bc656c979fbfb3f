#include "Clerks.h"

#include "AdminDatabase.h"
#include "data/Error.h"
#include "data/SqliteSecurity.h"
#include "signin/PasswordDigest.h"

#include <QRandomGenerator>

namespace {

constexpr int kDatabasePasswordLength = 24;

// Printable ASCII without the blank, the characters ZEM_USERS.db_password may hold, less "}",
// which the FreeTDS driver cannot carry in a connection value.
const QString& databasePasswordCharacters()
{
    static const QString characters = [] {
        QString all;
        for (char c = '!'; c <= '~'; ++c)
            if (c != '}')
                all += QLatin1Char(c);
        return all;
    }();
    return characters;
}

QString randomDatabasePassword()
{
    const QString& characters = databasePasswordCharacters();
    QRandomGenerator* random = QRandomGenerator::system();
    QString password;
    for (int i = 0; i < kDatabasePasswordLength; ++i)
        password += characters.at(random->bounded(int(characters.size())));
    return password;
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
        throw Error(QStringLiteral("A clerk with the login '%1' exists already.").arg(login));
}

qint64 clerkId(AdminDatabase& db, const QString& login)
{
    const QVariant id =
        db.scalar(QStringLiteral("SELECT id_login FROM ZEM_USERS WHERE login = ?"), {login});
    if (id.isNull())
        throw Error(QStringLiteral("There is no clerk with the login '%1'.").arg(login));
    return id.toLongLong();
}

void addDatabaseLogin(AdminDatabase& db, const QString& login, const QString& password,
                      const QString& role)
{
    db.run(QStringLiteral("INSERT INTO zem_login (login, password_hash, role) VALUES (?, ?, ?)"),
           {login, slowHash(password), role});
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

void setClerkPassword(AdminDatabase& db, const QString& login, const QString& password)
{
    const qint64 id = clerkId(db, login);
    db.run(QStringLiteral("UPDATE ZEM_USERS SET pwd_hash = ?, pwd_change = ? WHERE id_login = ?"),
           {clerkPasswordHash(password), int(PasswordChange::None), id});
}

void grantSheets(AdminDatabase& db, const QString& login, const QList<qint64>& sheets)
{
    const qint64 id = clerkId(db, login);
    for (const qint64 sheet : sheets)
        db.run(
            QStringLiteral("INSERT OR IGNORE INTO mm_user (id_login, id_mark_mag) VALUES (?, ?)"),
            {id, sheet});
}

void addBootstrapLogin(AdminDatabase& db, const QString& login, const QString& password)
{
    addDatabaseLogin(db, login, password, QStringLiteral("zem_bootstrap"));
}
