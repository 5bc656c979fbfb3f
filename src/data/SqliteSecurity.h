#pragma once

#include <QSet>
#include <QString>

struct sqlite3;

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

    QString database_;
    QSet<QString> grants_; // "select:mark_mag", "select:mark_mag.id_mark_mag", "execute:get_user"
    bool everything_ = false;
    mutable int procedureDepth_ = 0;
    QString lastDenial_;
};

// Salted slow hashes of secrets (login passwords, clerks' password digests): a text that
// names its method and salt, and the check of a secret against one.
QString slowHash(const QString& secret);
bool matchesSlowHash(const QString& hash, const QString& secret);
