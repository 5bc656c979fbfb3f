#pragma once

#include <QSet>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;

// The logins and rights of an embedded database, kept in its tables zem_login and zem_grant
// and enforced on every statement the way SQL Server enforces its own: a login sees and
// changes only what its role was granted, and a procedure's statements run with the rights of
// the procedure, so that executing it is all a caller needs.
class SqliteSecurity {
public:
    // Checks the login and its password and installs the rights of its role on the connection.
    // A database without a zem_login table has no logins: every statement is allowed.
    void signIn(sqlite3* db, const QString& database, const QString& login,
                const QString& password);

    // Throws when the login may not execute the procedure.
    void checkExecute(const QString& procedure) const;

    // While one exists, statements run with the rights of the procedure being executed.
    class ProcedureScope {
    public:
        explicit ProcedureScope(const SqliteSecurity& security)
            : security_(security)
        {
            ++security_.procedureDepth_;
        }
        ~ProcedureScope() { --security_.procedureDepth_; }
        ProcedureScope(const ProcedureScope&) = delete;
        ProcedureScope& operator=(const ProcedureScope&) = delete;

    private:
        const SqliteSecurity& security_;
    };

    // Brackets the preparing of a statement of the caller's, whose text the rights of some
    // actions depend on.
    void preparing(const QString& sql);
    void prepared() { replacing_ = false; }
    // The refusal of a statement that has been prepared, empty when it may run: a login that
    // may change no table takes no write lock (BEGIN IMMEDIATE or EXCLUSIVE), which would keep
    // every workstation from signing in.
    QString refusalOf(sqlite3_stmt* stmt) const;

    // True while a procedure's statements run.
    bool insideProcedure() const { return procedureDepth_ > 0; }

    // The text of the last refused action, worded as SQL Server words it.
    const QString& lastDenial() const { return lastDenial_; }

private:
    static int authorize(void* self, int action, const char* first, const char* second,
                         const char* database, const char* trigger);
    int authorize(int action, const char* first, const char* second);
    bool granted(const QString& permission, const QString& object, const char* column) const;
    int deny(const QString& permission, const QString& object);
    int denyWith(const QString& text);
    int authorizeChange(const char* permission, const QString& object, const char* column);

    QString database_;
    QSet<QString> grants_; // "select:mark_mag", "select:mark_mag.id_mark_mag", "execute:get_user"
    // Columns that number their table's rows ("mark_mag.id_mark_mag"), which no login updates,
    // as SQL Server updates no identity column.
    QSet<QString> identities_;
    // The role may change some table; only then may it take the write lock.
    bool changesTables_ = false;
    // The statement being prepared resolves conflicts by REPLACE, which deletes the rows in
    // its way without asking for the DELETE right.
    bool replacing_ = false;
    bool everything_ = false;
    mutable int procedureDepth_ = 0;
    QString lastDenial_;
};

// Salted slow hashes (argon2id) of secrets that people choose: a clerk's password digest, a
// reporting login's password. A text that names its method and salt, and the check of a
// secret against one.
QString slowHash(const QString& secret);
bool matchesSlowHash(const QString& hash, const QString& secret);

// Keyed fast hashes of secrets that a machine made, of 128 random bits or more: the password
// of a clerk's database login and of the bootstrap login. BLAKE2b-256 keyed with 16 random
// bytes of its own, kept beside it: "$zemkey$<key, 32 hex digits>$<hash, 64 hex digits>".
// No guessing gets through 2^128 secrets, however fast each guess, so the check costs a
// microsecond and no memory; see docs/security.md.
QString fastHash(const QString& secret);
bool isFastHash(const QString& hash);
// Whether a login's password matches its stored hash, of either kind: a login stored by an
// earlier release has a slow hash until its first sign-in rewrites it (SqliteSecurity::signIn).
bool matchesLoginHash(const QString& hash, const QString& secret);
