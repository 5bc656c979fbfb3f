#include "PostgresLoad.h"

#include "AdminDatabase.h"
#include "data/Connection.h"
#include "data/Engine.h"
#include "data/Error.h"
#include "data/postgresql/PostgresEngine.h"

#include <QFile>
#include <QProcess>
#include <memory>
#include <sqlite3.h>

namespace {

// Long enough for the schema on a loaded server; psql that takes longer is hung.
constexpr int kScriptTimeoutMs = 120000;

// In the order their references need.
const QStringList kTables = {
    "group",       "s_fio",       "t_fio",     "semester", "gr_sem_disc_exam",
    "examination", "estimation",  "f_est",     "ee",       "mark_mag",
    "pas_rot_giv", "pas_rot_ret", "ZEM_USERS", "mm_user",  "ZEM_LOG"};
// Identities that go on after the rows copied in: table, column.
const QList<QStringList> kIdentities = {{"mark_mag", "id_mark_mag"},
                                        {"pas_rot_giv", "id_giv"},
                                        {"zem_users", "id_login"},
                                        {"zem_log", "id_log"}};

QString quotedValue(const QString& value)
{
    return u'"' + QString(value).replace(u'"', QLatin1String("\"\"")) + u'"';
}

QByteArray scriptText(const QString& name)
{
    QFile file(QStringLiteral(":/db/postgresql/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw InputOutputError(QStringLiteral("Не удалось прочитать сценарий %1").arg(name));
    return file.readAll();
}

// psql reads the script from its input; values go as psql variables, which the scripts quote.
// The password travels in psql's environment, never on its command line.
void runScript(const PostgresTarget& target, const QString& name, const QStringList& variables)
{
    QStringList arguments{"-X", "-q",        "-v", "ON_ERROR_STOP=1",
                          "-h", target.host, "-p", QString::number(target.port),
                          "-U", target.user, "-d", target.database,
                          "-f", "-"};
    for (const QString& v : variables)
        arguments << "-v" << v;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PGPASSWORD", target.password);
    environment.insert("PGSSLMODE", PostgresEngine::sslMode());
    QProcess psql;
    psql.setProcessEnvironment(environment);
    psql.start("psql", arguments);
    if (!psql.waitForStarted())
        throw InputOutputError(
            QStringLiteral("Не удалось запустить psql: установите пакет postgresql-client (%1).")
                .arg(psql.errorString()));
    psql.write(scriptText(name));
    psql.closeWriteChannel();
    if (!psql.waitForFinished(kScriptTimeoutMs)) {
        psql.kill();
        psql.waitForFinished();
        throw DatabaseError(QStringLiteral("%1: psql не закончил работу вовремя").arg(name));
    }
    if (psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0)
        throw DatabaseError(
            QStringLiteral("%1: psql сообщил об ошибке, база данных не загружена "
                           "(%2).")
                .arg(name, QString::fromLocal8Bit(psql.readAllStandardError()).trimmed()));
}

Parameter parameterOf(const QVariant& value)
{
    if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)
        return {value, FieldType::Integer};
    if (value.typeId() == QMetaType::Double)
        return {value, FieldType::Float};
    return {value.isNull() ? QVariant() : QVariant(value.toString()), FieldType::Text};
}

QList<Parameter> parametersOf(const QVariantList& row)
{
    QList<Parameter> values;
    for (const QVariant& v : row)
        values << parameterOf(v);
    return values;
}

// One value of the embedded file's row as it travels: by its storage class, as parameterOf.
Parameter parameterOf(sqlite3_stmt* row, int column)
{
    switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
        return Parameter::integer(sqlite3_column_int64(row, column));
    case SQLITE_FLOAT:
        return {sqlite3_column_double(row, column), FieldType::Float};
    case SQLITE_NULL:
        return Parameter::null(FieldType::Text);
    default:
        return Parameter::text(
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                              sqlite3_column_bytes(row, column)));
    }
}

// A statement's parameters, below the server's limit of 65535, and few enough that a batch's
// text stays small.
constexpr int kParametersPerBatch = 20000;

// Copies a table's rows, many to an INSERT, read from the file one by one so that a table of
// a million rows never stands in memory whole.
void copyTable(AdminDatabase& source, Connection& c, const QString& table)
{
    sqlite3_stmt* rows = nullptr;
    const QByteArray select = QStringLiteral("SELECT * FROM [%1]").arg(table).toUtf8();
    if (sqlite3_prepare_v2(source.handle(), select.constData(), -1, &rows, nullptr) != SQLITE_OK)
        throw DatabaseError(sqliteFailure(source.handle()));
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> kept(rows, &sqlite3_finalize);
    const int columnCount = sqlite3_column_count(rows);
    QStringList columns;
    for (int i = 0; i < columnCount; ++i)
        columns << QString::fromUtf8(sqlite3_column_name(rows, i));
    const QString oneRow = insertStatement(table, columns);
    const QString marks = oneRow.mid(oneRow.lastIndexOf(QLatin1String(" VALUES ")) + 8);
    const int rowsPerBatch = std::max(1, kParametersPerBatch / std::max(1, columnCount));
    QList<Parameter> batch;
    int batched = 0;
    QString statement;
    const auto flush = [&] {
        if (batched == 0)
            return;
        statement = oneRow;
        for (int i = 1; i < batched; ++i)
            statement += QLatin1String(", ") + marks;
        c.execute(statement, batch);
        batch.clear();
        batched = 0;
    };
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        for (int i = 0; i < columnCount; ++i)
            batch << parameterOf(rows, i);
        if (++batched == rowsPerBatch)
            flush();
    }
    if (rc != SQLITE_DONE)
        throw DatabaseError(sqliteFailure(source.handle()));
    flush();
}

void copyRows(AdminDatabase& source, Connection& c)
{
    c.execute("DELETE FROM zem_release");
    for (const QString& table : kTables)
        copyTable(source, c, table);
    for (const QVariantList& row : source.rows("SELECT * FROM ZEM_RELEASE"))
        c.execute("INSERT INTO zem_release VALUES (?, ?)", parametersOf(row));
    for (const QStringList& identity : kIdentities)
        c.run(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2'), "
                             "(SELECT coalesce(max(%2), 0) + 1 FROM %1), false)")
                  .arg(identity[0], identity[1]));
}

// Each clerk's own role, and the demo's sign-in passwords hashed the server's way. The
// triggers of zem_users keep the role in line with the row: the new sign-in password gives
// the role a new secret, which the role's own password then replaces, and a clerk with a
// refusal leaves the role closed.
void makeClerkRoles(AdminDatabase& source, Connection& c, const PostgresLoad& load)
{
    for (const QVariantList& clerk : source.rows("SELECT login, db_login FROM ZEM_USERS")) {
        const QString login = clerk.value(0).toString();
        const QString role = clerk.value(1).toString();
        const QString password = load.rolePassword(role);
        // Roles belong to the whole server: a database loaded before may have made this one.
        Result found =
            c.run("SELECT count(*) FROM pg_roles WHERE rolname = ?", {Parameter::text(role)});
        if (!found.next() || found.value(0).toInt() == 0)
            c.execute(
                QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE zem_clerk").arg(quotedValue(role)));
        // As 04-add-clerk.sql sets them: a group role's settings are not inherited.
        for (const char* setting : {"statement_timeout = '7s'", "lock_timeout = '5s'",
                                    "idle_in_transaction_session_timeout = '30s'"})
            c.execute(QStringLiteral("ALTER ROLE %1 SET %2")
                          .arg(quotedValue(role), QLatin1String(setting)));
        c.execute("UPDATE zem_users SET pwd_hash = zem_password_hash("
                  "upper(md5(convert_to(?, 'WIN1251'))), zem_salt(), 5000) WHERE login = ?",
                  {Parameter::text(login + "1"), Parameter::text(login)});
        c.execute("UPDATE zem_users SET db_password = ? WHERE login = ?",
                  {Parameter::text(password), Parameter::text(login)});
    }
}

} // namespace

QString PostgresTarget::connectionString() const
{
    return QStringLiteral("Password=%1;User ID=%2;Initial Catalog=%3;Data Source=%4")
        .arg(quotedValue(password), quotedValue(user), quotedValue(database), dataSource());
}

QString PostgresTarget::dataSource() const
{
    return port == 5432 ? QStringLiteral("pg:%1").arg(host)
                        : QStringLiteral("pg:%1:%2").arg(host).arg(port);
}

void loadIntoPostgres(const PostgresTarget& target, const QString& embeddedFile,
                      const PostgresLoad& load)
{
    AdminDatabase source(embeddedFile, AdminDatabase::Opening::ExistingFile);
    runScript(target, "01-schema.sql", {});
    runScript(target, "02-functions.sql", {});
    runScript(
        target, "03-logins.sql",
        {"BootstrapLogin=" + load.bootstrapLogin, "BootstrapPassword=" + load.bootstrapPassword});
    runScript(target, "05-return-rights.sql", {});
    runScript(target, "07-reporting.sql", {});
    Connection c;
    c.setConnectionString(target.connectionString());
    c.open();
    c.execute("BEGIN");
    copyRows(source, c);
    makeClerkRoles(source, c, load);
    c.execute("COMMIT");
}
