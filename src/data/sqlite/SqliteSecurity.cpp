#include "SqliteSecurity.h"

#include "data/Error.h"
#include "data/FreeHeap.h"

#include <QScopeGuard>
#include <sodium.h>
#include <sqlite3.h>

namespace {

// A statement whose text is ours, with one text parameter, read row by row.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(stmt_, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    bool next() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    QString text(int column) const
    {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column)));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool tableExists(sqlite3* db, const char* table)
{
    Statement s(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
    s.bind(QString::fromLatin1(table));
    return s.next();
}

void initialiseSodium()
{
    if (sodium_init() < 0)
        throw DatabaseError(QStringLiteral("Библиотека проверки паролей не запустилась, вход "
                                           "невозможен. Обратитесь к администратору."));
}

// Metadata that reveals no row and changes nothing; the database layer asks for keys with it.
bool isMetadataPragma(const char* name)
{
    static const char* const allowed[] = {"table_info", "table_xinfo", "index_list",
                                          "index_info", "index_xinfo", "foreign_key_list"};
    for (const char* a : allowed)
        if (sqlite3_stricmp(name, a) == 0)
            return true;
    return false;
}

bool isSchemaTable(const QString& name)
{
    return name == u"sqlite_master" || name == u"sqlite_schema" || name == u"sqlite_temp_master" ||
           name == u"sqlite_temp_schema";
}

// The statement's text asks for REPLACE conflict resolution (REPLACE INTO, INSERT OR REPLACE,
// UPDATE OR REPLACE): the word REPLACE outside literals, quoted names and comments, other than
// the function replace(...).
bool resolvesConflictsByReplacing(const QString& sql)
{
    const qsizetype n = sql.size();
    qsizetype i = 0;
    const auto skipTo = [&](QStringView end) {
        const qsizetype at = sql.indexOf(end, i);
        i = at < 0 ? n : at + end.size();
    };
    while (i < n) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"' || c == u'`') {
            ++i;
            // A doubled quote inside is the quote itself: skipped as two literals in a row.
            skipTo(QStringView(&c, 1));
        } else if (c == u'[') {
            ++i;
            skipTo(u"]");
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            skipTo(u"\n");
        } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
            i += 2;
            skipTo(u"*/");
        } else if (c.isLetter() || c == u'_') {
            const qsizetype start = i;
            while (i < n && (sql[i].isLetterOrNumber() || sql[i] == u'_' || sql[i] == u'$'))
                ++i;
            if (QStringView(sql).mid(start, i - start).compare(u"replace", Qt::CaseInsensitive) ==
                0) {
                qsizetype next = i;
                while (next < n && sql[next].isSpace())
                    ++next;
                if (next == n || sql[next] != u'(')
                    return true;
            }
        } else {
            ++i;
        }
    }
    return false;
}

// The columns that alias their table's row number: a lone INTEGER PRIMARY KEY.
QSet<QString> identityColumns(sqlite3* db)
{
    QSet<QString> identities;
    Statement tables(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                         "name NOT LIKE 'sqlite!_%' ESCAPE '!'");
    QStringList names;
    while (tables.next())
        names << tables.text(0);
    for (const QString& table : names) {
        Statement columns(db, "SELECT name, upper(type) FROM pragma_table_info(?) WHERE pk > 0");
        columns.bind(table);
        QStringList key;
        QString type;
        while (columns.next()) {
            key << columns.text(0);
            type = columns.text(1);
        }
        if (key.size() == 1 && type == u"INTEGER")
            identities.insert(table.toLower() + u'.' + key.first().toLower());
    }
    return identities;
}

// The roles whose logins' passwords a machine makes: the bootstrap login's (zem-admin), which
// every workstation's settings file carries anyway, and the clerks' database logins' (zem-admin
// and GET_USER), which GET_USER hands out. A reporting login's password is a person's choice.
bool hasMachineMadePassword(const QString& role)
{
    return role.compare(u"zem_bootstrap", Qt::CaseInsensitive) == 0 ||
           role.compare(u"zem_clerk", Qt::CaseInsensitive) == 0;
}

// How long the rewrite below waits for another workstation's write lock: it is worth no wait
// that the clerk would notice.
constexpr int kRewriteWaitMs = 100;

// The connection's busy timeout, as PRAGMA busy_timeout reports it.
int busyTimeoutOf(sqlite3* db)
{
    Statement timeout(db, "PRAGMA busy_timeout");
    return timeout.next() ? timeout.text(0).toInt() : 0;
}

// A login stored by an earlier release with a slow hash is checked slowly once: its password,
// just matched, is stored again with the fast hash. Best effort: a file this workstation may
// not write, or a write lock held by another workstation for more than a moment, leaves the
// slow hash for the next sign-in; the hash is replaced only if it is still the one matched.
void rewriteAsFastHash(sqlite3* db, const QString& login, const QString& stored,
                       const QString& password)
{
    const int busyTimeout = busyTimeoutOf(db);
    sqlite3_busy_timeout(db, kRewriteWaitMs);
    const auto restore = qScopeGuard([&] { sqlite3_busy_timeout(db, busyTimeout); });
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "UPDATE zem_login SET password_hash = ?1 WHERE login = ?2 AND "
                           "password_hash = ?3",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return;
    }
    const QByteArray hash = fastHash(password).toUtf8();
    const QByteArray name = login.toUtf8();
    const QByteArray old = stored.toUtf8();
    sqlite3_bind_text(stmt, 1, hash.constData(), int(hash.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, name.constData(), int(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, old.constData(), int(old.size()), SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
}

} // namespace

QString slowHash(const QString& secret)
{
    initialiseSodium();
    returnFreeHeapPages();
    const QByteArray utf8 = secret.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw Error(QStringLiteral(
            "Не хватает памяти для проверки пароля. Закройте другие программы и повторите вход."));
    return QString::fromLatin1(hash);
}

bool matchesSlowHash(const QString& hash, const QString& secret)
{
    initialiseSodium();
    returnFreeHeapPages();
    const QByteArray stored = hash.toLatin1();
    const QByteArray utf8 = secret.toUtf8();
    return crypto_pwhash_str_verify(stored.constData(), utf8.constData(),
                                    static_cast<unsigned long long>(utf8.size())) == 0;
}

namespace {

const QLatin1StringView kFastHashPrefix("$zemkey$");
constexpr int kFastHashKeyBytes = 16;
constexpr int kFastHashBytes = 32;
static_assert(kFastHashKeyBytes >= crypto_generichash_KEYBYTES_MIN &&
              kFastHashBytes >= crypto_generichash_BYTES_MIN);

QByteArray keyedHash(const QByteArray& key, const QString& secret)
{
    const QByteArray utf8 = secret.toUtf8();
    QByteArray out(kFastHashBytes, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), size_t(out.size()),
                       reinterpret_cast<const unsigned char*>(utf8.constData()),
                       static_cast<unsigned long long>(utf8.size()),
                       reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    return out;
}

// The key and the hash of a stored fast hash; empty when it is of no known form.
std::pair<QByteArray, QByteArray> fastHashParts(const QString& hash)
{
    if (!hash.startsWith(kFastHashPrefix))
        return {};
    const QStringList parts = hash.mid(kFastHashPrefix.size()).split(u'$');
    if (parts.size() != 2 || parts[0].size() != 2 * kFastHashKeyBytes ||
        parts[1].size() != 2 * kFastHashBytes)
        return {};
    const QByteArray key = QByteArray::fromHex(parts[0].toLatin1());
    const QByteArray stored = QByteArray::fromHex(parts[1].toLatin1());
    if (key.size() != kFastHashKeyBytes || stored.size() != kFastHashBytes)
        return {};
    return {key, stored};
}

} // namespace

QString fastHash(const QString& secret)
{
    initialiseSodium();
    QByteArray key(kFastHashKeyBytes, '\0');
    randombytes_buf(key.data(), size_t(key.size()));
    return kFastHashPrefix + QString::fromLatin1(key.toHex()) + u'$' +
           QString::fromLatin1(keyedHash(key, secret).toHex());
}

bool isFastHash(const QString& hash)
{
    return !fastHashParts(hash).first.isEmpty();
}

bool matchesLoginHash(const QString& hash, const QString& secret)
{
    if (!hash.startsWith(kFastHashPrefix))
        return matchesSlowHash(hash, secret);
    initialiseSodium();
    const auto [key, stored] = fastHashParts(hash);
    if (key.isEmpty())
        return false;
    const QByteArray made = keyedHash(key, secret);
    return sodium_memcmp(made.constData(), stored.constData(), size_t(made.size())) == 0;
}

void SqliteSecurity::signIn(sqlite3* db, const QString& database, const QString& login,
                            const QString& password)
{
    database_ = database;
    if (!tableExists(db, "zem_login")) {
        everything_ = true;
        return;
    }
    const DatabaseError refused(QStringLiteral("Login failed for user '%1'.").arg(login));
    Statement account(db, "SELECT password_hash, role FROM zem_login WHERE login = ?");
    account.bind(login);
    if (!account.next())
        throw refused;
    const QString stored = account.text(0);
    const QString role = account.text(1);
    if (!matchesLoginHash(stored, password))
        throw refused;
    if (!isFastHash(stored) && hasMachineMadePassword(role))
        rewriteAsFastHash(db, login, stored, password);
    // A blocked clerk's own login is closed with the clerk, as SQL Server disables it; it opens
    // again when the refusal is cleared. A refusal of blanks is a refusal.
    if (tableExists(db, "ZEM_USERS")) {
        Statement blocked(db, "SELECT 1 FROM ZEM_USERS WHERE db_login = ? COLLATE NOCASE AND "
                              "refusal <> '' COLLATE BINARY");
        blocked.bind(login);
        if (blocked.next())
            throw DatabaseError(
                QStringLiteral("Login failed for user '%1'. Reason: The account is disabled.")
                    .arg(login));
    }

    Statement grants(db, "SELECT lower(permission) || ':' || lower(object) FROM zem_grant "
                         "WHERE role = ?");
    grants.bind(role);
    while (grants.next())
        grants_.insert(grants.text(0));
    for (const QString& grant : std::as_const(grants_))
        if (grant.startsWith(u"insert:") || grant.startsWith(u"update:") ||
            grant.startsWith(u"delete:"))
            changesTables_ = true;
    identities_ = identityColumns(db);
    sqlite3_set_authorizer(db, &SqliteSecurity::authorize, this);
}

void SqliteSecurity::checkExecute(const QString& procedure) const
{
    if (everything_ || grants_.contains(QStringLiteral("execute:") + procedure.toLower()))
        return;
    throw DatabaseError(
        QStringLiteral("The EXECUTE permission was denied on the object '%1', database '%2', "
                       "schema 'dbo'.")
            .arg(procedure, database_));
}

int SqliteSecurity::authorize(void* self, int action, const char* first, const char* second,
                              const char*, const char* trigger)
{
    // What a trigger of the schema does runs with the schema's rights, as on SQL Server.
    if (trigger)
        return SQLITE_OK;
    return static_cast<SqliteSecurity*>(self)->authorize(action, first, second);
}

bool SqliteSecurity::granted(const QString& permission, const QString& object,
                             const char* column) const
{
    const QString onTable = permission + u':' + object.toLower();
    if (grants_.contains(onTable))
        return true;
    return column && grants_.contains(onTable + u'.' + QString::fromUtf8(column).toLower());
}

int SqliteSecurity::deny(const QString& permission, const QString& object)
{
    lastDenial_ = QStringLiteral("The %1 permission was denied on the object '%2', database "
                                 "'%3', schema 'dbo'.")
                      .arg(permission.toUpper(), object, database_);
    return SQLITE_DENY;
}

void SqliteSecurity::preparing(const QString& sql)
{
    replacing_ = !everything_ && procedureDepth_ == 0 && resolvesConflictsByReplacing(sql);
}

QString SqliteSecurity::refusalOf(sqlite3_stmt* stmt) const
{
    // The statements that write are refused by the authorizer already, except these.
    if (everything_ || procedureDepth_ > 0 || changesTables_ || sqlite3_stmt_readonly(stmt))
        return {};
    return QStringLiteral("A login that may change no table may not lock database '%1' for "
                          "writing.")
        .arg(database_);
}

int SqliteSecurity::denyWith(const QString& text)
{
    lastDenial_ = text;
    return SQLITE_DENY;
}

// An insert or update, and, when it replaces the rows in its way, the delete that this is.
int SqliteSecurity::authorizeChange(const char* permission, const QString& object,
                                    const char* column)
{
    if (!granted(QLatin1String(permission), object, column))
        return deny(QLatin1String(permission), object);
    if (replacing_ && !granted(QStringLiteral("delete"), object, nullptr))
        return deny(QStringLiteral("delete"), object);
    return SQLITE_OK;
}

int SqliteSecurity::authorize(int action, const char* first, const char* second)
{
    if (everything_ || procedureDepth_ > 0)
        return SQLITE_OK;
    const QString object = QString::fromUtf8(first ? first : "");
    const auto check = [&](const char* permission, const char* column) {
        return granted(QLatin1String(permission), object, column)
                   ? SQLITE_OK
                   : deny(QLatin1String(permission), object);
    };
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    // Any login may begin a transaction, as on SQL Server, whose BEGIN TRAN takes no lock;
    // one that takes the write lock at once is refused after the prepare (refusalOf).
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
        return SQLITE_OK;
    // The schema, which the database layer reads for keys, is read only by a login that may
    // change some table: a read inside a transaction keeps the file's read lock until the
    // transaction ends, and one of a login that may begin a transaction but change nothing
    // would keep every sign-in from writing its record for nothing.
    case SQLITE_READ:
        if (object.startsWith(QLatin1String("sqlite_")))
            return changesTables_ ? SQLITE_OK : deny(QStringLiteral("select"), object);
        return check("select", second);
    // The schema table changes only through DDL, which its own action code refuses.
    case SQLITE_INSERT:
        return isSchemaTable(object) ? SQLITE_OK : authorizeChange("insert", object, nullptr);
    case SQLITE_UPDATE: {
        if (isSchemaTable(object))
            return SQLITE_OK;
        const QString column = QString::fromUtf8(second ? second : "");
        if (column.compare(u"rowid", Qt::CaseInsensitive) == 0 ||
            identities_.contains(object.toLower() + u'.' + column.toLower()))
            return denyWith(QStringLiteral("Cannot update identity column '%1'.").arg(column));
        return authorizeChange("update", object, second);
    }
    case SQLITE_DELETE:
        return isSchemaTable(object) ? SQLITE_OK : check("delete", nullptr);
    case SQLITE_PRAGMA:
        return changesTables_ && isMetadataPragma(first) && !second
                   ? SQLITE_OK
                   : deny(QStringLiteral("alter"), object);
    default:
        return deny(QStringLiteral("alter"), object.isEmpty() ? database_ : object);
    }
}
