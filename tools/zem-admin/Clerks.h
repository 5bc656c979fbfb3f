#pragma once

#include <QList>
#include <QString>

class AdminDatabase;

// The clerks of a ZEM 19 database (ZEM_USERS) and what belongs to each: the database login
// that GET_USER hands out to the clerk and the exam sheets the clerk may register (mm_user).
// None of these functions begins a transaction: the caller holds one around all its writes.

// The password-change indicator GET_USER answers with.
enum class PasswordChange {
    None = 100,               // nothing to ask
    Required = -1,            // the clerk must change the password before signing in
    AskedAtFirstAttempt = 10, // asked at the first attempt; the clerk may go on without
};

struct NewClerk {
    QString login;
    QString password;
    PasswordChange passwordChange = PasswordChange::None;
    QString refusal; // when not empty, GET_USER refuses the clerk with this message
};

// Adds the clerk and a database login of role zem_clerk with a random password; returns the
// clerk's id. Throws when a clerk with this login exists already.
qint64 addClerk(AdminDatabase& db, const NewClerk& clerk);

// Sets the clerk's password; nothing is then asked of the clerk at sign-in.
void setClerkPassword(AdminDatabase& db, const QString& login, const QString& password);

// Lets the clerk register the sheets; a sheet the clerk may register already is no error.
void grantSheets(AdminDatabase& db, const QString& login, const QList<qint64>& sheets);

// The login of the settings file, which may run GET_USER and nothing else.
void addBootstrapLogin(AdminDatabase& db, const QString& login, const QString& password);
