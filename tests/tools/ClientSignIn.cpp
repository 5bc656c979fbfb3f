/*
 * Signs in to an embedded database in the client's two steps and returns what the database
 * answers. A connection is opened with a bootstrap login, GET_USER is called on it with the user's
 * login and the digest of the password, and the fields of the answer become a GetUserAnswer. The
 * database login in that answer can then open a second connection, on which the clerk's own rights
 * apply. The overload that takes a Connection needs it already opened.
 */
#include "ClientSignIn.h"

#include "data/Connection.h"
#include "data/Dataset.h"
#include "signin/ConnectionString.h"
#include "signin/PasswordDigest.h"
#include "signin/SettingsFile.h"

#include <QFileInfo>

GetUserAnswer askGetUser(const QString& databasePath, const DatabaseLogin& bootstrap,
                         const QString& login, const QString& password)
{
    Connection connection;
    openConnection(connection, databasePath, bootstrap);
    return askGetUser(connection, login, password);
}

GetUserAnswer askGetUser(Connection& connection, const QString& login, const QString& password,
                         const QString& address)
{
    StoredProcedure procedure(connection, QStringLiteral("GET_USER"));
    procedure.setProcedureName(QStringLiteral("GET_USER"));
    // The parameters are added without names, so their order here is what matches them to the
    // procedure's. All are declared as text, the empty one and the digits included.
    const QList<QVariant> values = {login,
                                    PasswordDigest(password),
                                    QVariant(),
                                    QStringLiteral("ZEM 19"),
                                    address,
                                    QStringLiteral("DEAN-PC"),
                                    login,
                                    QStringLiteral("0"),
                                    QStringLiteral("4")};
    for (const QVariant& value : values)
        procedure.addParameter({QString(), FieldType::Text, ParameterDirection::Input, 0, value});
    procedure.open();
    // The fields are read by position too. The first two pass through ShiftUp before they serve as
    // login and password.
    return {{ShiftUp(procedure.fieldAt(0).asString()), ShiftUp(procedure.fieldAt(1).asString())},
            procedure.fieldAt(2).asInteger(),
            procedure.fieldAt(3).asInteger(),
            procedure.fieldAt(4).asString(),
            procedure.fieldAt(5).asInteger()};
}

void openConnection(Connection& connection, const QString& databasePath, const DatabaseLogin& login)
{
    const QFileInfo file(databasePath);
    TFirstConnectInfo info;
    info.UserId = login.login;
    info.Password = login.password;
    info.InitialCatalog = file.fileName();
    info.DataSource = QStringLiteral("(embedded)");
    // The connection string carries only the file's name as its catalog, so the folder is given
    // separately, and before open.
    connection.setFileFolder(file.absolutePath());
    connection.setConnectionString(BuildConnectionString(info));
    connection.open();
}

int sheetsTheClerkMayRegister(const QString& databasePath, const GetUserAnswer& answer)
{
    Connection clerk;
    openConnection(clerk, databasePath, answer.databaseLogin);
    // Counted over the answer's database login, not the bootstrap one, so the clerk's own right to
    // read mm_user is exercised as well.
    Result rights = clerk.run(QStringLiteral("SELECT count(*) FROM mm_user WHERE id_login = ?"),
                              {Parameter::integer(answer.id)});
    return rights.next() ? rights.value(0).toInt() : 0;
}
