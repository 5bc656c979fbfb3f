#include "PostgresDemo.h"

#include "PostgresServer.h"
#include "SqliteFile.h"
#include "data/Connection.h"

#include <QtTest>

namespace {

// In the order their references need.
const QStringList kTables = {
    "group",       "s_fio",       "t_fio",     "semester", "gr_sem_disc_exam",
    "examination", "estimation",  "f_est",     "ee",       "mark_mag",
    "pas_rot_giv", "pas_rot_ret", "ZEM_USERS", "mm_user",  "ZEM_LOG"};
// Tables whose identity goes on after the rows copied in.
const QStringList kIdentities = {"mark_mag.id_mark_mag", "pas_rot_giv.id_giv", "zem_users.id_login",
                                 "zem_log.id_log"};

Parameter parameterOf(const QVariant& value)
{
    if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)
        return {value, FieldType::Integer};
    if (value.typeId() == QMetaType::Double)
        return {value, FieldType::Float};
    return {value.isNull() ? QVariant() : QVariant(value.toString()), FieldType::Text};
}

QString quotedLiteral(const QString& text)
{
    return u'\'' + QString(text).replace(u'\'', QLatin1String("''")) + u'\'';
}

} // namespace

void PostgresDemo::load(PostgresServer& server, const QString& database, const QString& demoFile)
{
    const QString scripts = QStringLiteral(ZEM_DB_SCRIPTS "/postgresql/");
    server.runScript(database, scripts + "01-schema.sql");
    server.runScript(database, scripts + "02-functions.sql");
    server.runScript(database, scripts + "03-logins.sql",
                     {QStringLiteral("BootstrapLogin=") + kBootstrapLogin,
                      QStringLiteral("BootstrapPassword=") + kBootstrapPassword});

    const SqliteFile demo = SqliteFile::at(demoFile);
    Connection c;
    c.setConnectionString(server.superuserConnectionString(database));
    c.open();
    c.execute("DELETE FROM zem_release");
    // Roles belong to the whole server: a database loaded before may have made them.
    QStringList roles;
    for (Result r = c.run("SELECT rolname FROM pg_roles"); r.next();)
        roles << r.value(0).toString();
    for (const QString& table : kTables) {
        const QList<QVariantList> rows = demo.rows(QStringLiteral("SELECT * FROM [%1]").arg(table));
        const QList<QVariantList> names = demo.rows(
            QStringLiteral("SELECT name FROM pragma_table_info('%1') ORDER BY cid").arg(table));
        QStringList columns;
        for (const QVariantList& n : names)
            columns << n.value(0).toString();
        for (const QVariantList& row : rows) {
            QList<Parameter> values;
            for (const QVariant& v : row)
                values << parameterOf(v);
            c.execute(insertStatement(table, columns), values);
        }
    }
    for (const QVariantList& row : demo.rows("SELECT * FROM ZEM_RELEASE"))
        c.execute("INSERT INTO zem_release VALUES (?, ?)",
                  {parameterOf(row.value(0)), parameterOf(row.value(1))});
    for (const QString& identity : kIdentities) {
        const QStringList part = identity.split(u'.');
        c.run(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2'), "
                             "(SELECT coalesce(max(%2), 0) + 1 FROM %1), false)")
                  .arg(part[0], part[1]));
    }
    // Each clerk's own role, and the demo's sign-in passwords hashed the server's way.
    for (const QVariantList& clerk : demo.rows("SELECT login, db_login FROM ZEM_USERS")) {
        const QString login = clerk.value(0).toString();
        const QString role = clerk.value(1).toString();
        const QString password = "pw-" + role;
        if (server
                .scalar("postgres",
                        QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname = %1")
                            .arg(quotedLiteral(role)))
                .toInt() == 0)
            c.execute(QStringLiteral("CREATE ROLE \"%1\" LOGIN IN ROLE zem_clerk").arg(role));
        c.execute(
            QStringLiteral("ALTER ROLE \"%1\" PASSWORD %2").arg(role, quotedLiteral(password)));
        c.execute(
            "UPDATE zem_users SET db_password = ?, pwd_hash = zem_password_hash("
            "upper(md5(convert_to(?, 'WIN1251'))), zem_salt(), 5000) WHERE login = ?",
            {Parameter::text(password), Parameter::text(login + "1"), Parameter::text(login)});
    }
}
