#pragma once

#include <QString>

class Connection;

// A sign-in on an embedded database file the way the client makes it: GET_USER under the
// bootstrap login, then a connection under the database login that it hands out.

struct DatabaseLogin {
    QString login;
    QString password;
};

// GET_USER's answer, its database login and password already unscrambled.
struct GetUserAnswer {
    DatabaseLogin databaseLogin;
    qint64 id = 0;
    qint64 passwordChange = 0;
    QString message;
    qint64 updateFlag = 0;
};

// Asks GET_USER, as a plain sign-in of the current release, whether the clerk may sign in.
GetUserAnswer askGetUser(const QString& databasePath, const DatabaseLogin& bootstrap,
                         const QString& login, const QString& password);
// The same on a connection under the bootstrap login to any engine, as the program calls it
// there, from the workstation of that address.
GetUserAnswer askGetUser(Connection& bootstrap, const QString& login, const QString& password,
                         const QString& address = QStringLiteral("127.0.0.1"));

// Opens the connection under a database login, as the client does after a sign-in.
void openConnection(Connection& connection, const QString& databasePath,
                    const DatabaseLogin& login);

// The sheets a signed-in clerk may register, counted on the clerk's own connection.
int sheetsTheClerkMayRegister(const QString& databasePath, const GetUserAnswer& answer);
