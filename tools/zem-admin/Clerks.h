#pragma once

#include <QList>
#include <QString>

class AdminDatabase;

// The clerks of an embedded ZEM 19 database (ZEM_USERS) and what belongs to each: the
// database login that GET_USER hands out to the clerk and the exam sheets the clerk may
// register (mm_user). None of these functions begins a transaction: the caller holds one
// around all its writes. Those that take an existing clerk's login throw when no clerk has
// it, compared exactly (letter case and trailing blanks count, as GET_USER compares it).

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

// Adds the clerk and a database login of role zem_clerk with a random password of 24 letters
// and digits; returns the clerk's id. Throws when a clerk with this login exists already.
qint64 addClerk(AdminDatabase& db, const NewClerk& clerk);

// Sets the clerk's password; nothing is then asked of the clerk at sign-in. The clerk's
// database login gets a new random password with it, so that whoever read the old one from
// GET_USER's answer can no longer connect with it. Returns the database login.
QString setClerkPassword(AdminDatabase& db, const QString& login, const QString& password);

// Sets the message GET_USER refuses the clerk with; an empty one lets the clerk in again.
// While it is set, the engine refuses the clerk's database login too. Returns the database
// login.
QString setClerkRefusal(AdminDatabase& db, const QString& login, const QString& refusal);

// Lifts the sign-in limit's lock-out of the clerk's login: GET_USER counts only the wrong
// passwords after the row of outcome "unlocked" that this writes into ZEM_SIGNIN.
void unlockSignIns(AdminDatabase& db, const QString& login);

// Lets the clerk register the sheets; a sheet the clerk may register already is no error.
void grantSheets(AdminDatabase& db, const QString& login, const QList<qint64>& sheets);

// The login of the settings file, which may run GET_USER and nothing else.
void addBootstrapLogin(AdminDatabase& db, const QString& login, const QString& password);

// A password for the bootstrap login when the administrator gives none: 20 random letters and
// digits, the most the settings file keeps.
QString newBootstrapPassword();
