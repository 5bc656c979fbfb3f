/*
 * Runs a PostgreSQL server of the test's own, reachable over TLS on the loopback address. The
 * constructor creates the cluster, its certificate and its configuration and starts it; the
 * destructor stops it. SQL from the test goes through one cached superuser connection per
 * database, and these are closed before a database is copied or dropped and before the server
 * stops. A helper program that fails ends the whole test program through qFatal, so later steps
 * can rely on the earlier ones.
 */
#include "PostgresServer.h"

#include "TestEngine.h"

#include "data/Connection.h"
#include "data/Error.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QtTest>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

// The user a server of root's tests runs as: initdb and postgres refuse root.
constexpr unsigned kNobody = 65534;

// The effective user counts, since that is the one initdb and postgres check.
bool runsAsRoot()
{
#ifdef Q_OS_WIN
    return false;
#else
    return ::geteuid() == 0;
#endif
}
constexpr const char* kSuperuser = PostgresServer::kSuperuserLogin;

QString binary(const char* name)
{
    return QString::fromLatin1(PostgresServer::kBinaries) + u'/' + QLatin1String(name);
}

QString randomText(int length)
{
    // Letters and digits that are easily confused (l, o, I, O, 0, 1) are left out. With no quotes
    // or blanks, the text needs no escaping in the password file. The index stays below sizeof -
    // 1, so the closing zero byte is never picked.
    static const char letters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString text;
    for (int i = 0; i < length; ++i)
        text += QChar(letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)]);
    return text;
}

quint16 freeLoopbackPort()
{
    // Port 0 lets the system choose a free port. The probe closes when it goes out of scope, which
    // leaves the port for postgres to take.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        qFatal("no free loopback port");
    return probe.serverPort();
}

// What the program printed, standard output and error together.
QByteArray
runChecked(const QString& program, const QStringList& arguments,
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(environment);
    // With both channels merged, the message of a failed program is in the output that qFatal
    // prints.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    // Covers a program that cannot be started, runs for more than 60 seconds, crashes or exits
    // with a code other than 0.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), p.readAll().constData());
    return p.readAll();
}

// Changes the owner of the given path alone, not of what lies under it, so callers name each file
// and directory they hand over.
void chownTree(const QString& path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
#else
    if (::chown(QFile::encodeName(path).constData(), kNobody, kNobody) != 0)
        qFatal("cannot hand %s to nobody", qPrintable(path));
#endif
}

} // namespace

bool PostgresServer::installed()
{
#ifdef Q_OS_WIN
    // A Windows test has no server of its own: under Wine, a Windows process can start
    // Linux's initdb and pg_ctl but neither waits for them nor learns how they ended, and no
    // Windows build of the server is at hand.
    return false;
#else
    // Looks for the two programs that set up and control the server; psql and openssl are not
    // looked for here.
    return QFile::exists(binary("initdb")) && QFile::exists(binary("pg_ctl"));
#endif
}

bool PostgresServer::available()
{
    if (installed())
        return true;
    // Where every engine is required (make test, whose setup installs PostgreSQL), a missing
    // server stops the test with its reason instead of letting it skip.
    if (TestEngine::everyEngineRequired())
        qFatal("PostgreSQL 15 is not installed in %s, and %s is set: every engine must run. "
               "scripts/setup-debian installs it.",
               kBinaries, TestEngine::kRequireVariable);
    return false;
}

PostgresServer::PostgresServer()
    : superuserPassword_(randomText(24))
{
    const bool root = runsAsRoot();
    data_ = dir_.filePath(QStringLiteral("data"));
    // initdb reads the password from a file, which keeps it out of the command line.
    const QString passwordFile = dir_.filePath(QStringLiteral("superuser"));
    {
        // The inner block closes the file, so the password is on disk before initdb reads it.
        QFile f(passwordFile);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write the superuser's password file");
        f.write(superuserPassword_.toLatin1() + '\n');
    }
    // initdb will run as nobody, who must be able to create the data directory in here and read
    // the password file.
    if (root) {
        chownTree(dir_.path());
        chownTree(passwordFile);
    }
    // scram-sha-256 makes the superuser need the password from the start. The C.UTF-8 locale and
    // UTF8 give the same sorting and encoding whatever the machine's own settings, and --no-sync
    // saves time on data that is thrown away.
    runAsServer(binary("initdb"),
                {QStringLiteral("-D"), data_, QStringLiteral("-U"), QLatin1String(kSuperuser),
                 QStringLiteral("--pwfile=") + passwordFile, QStringLiteral("-A"),
                 QStringLiteral("scram-sha-256"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                 QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")});
    QFile::remove(passwordFile);

    // The server's certificate, for 127.0.0.1: the clients check it as they check a real one.
    const QString certificate = data_ + QStringLiteral("/server.crt");
    // These are the names under which the server looks for its key and certificate in the data
    // directory, so the configuration need not name them.
    const QString key = data_ + QStringLiteral("/server.key");
    // The address is put in subjectAltName because verify-full compares the host a client connects
    // to with the names in the certificate. openssl runs as the test's own user, so under root its
    // two files are handed over afterwards.
    runChecked(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-addext"),
                QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"),
                QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate});
    // PostgreSQL does not start with a key that its group or others can read.
    QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner);
    if (root) {
        chownTree(key);
        chownTree(certificate);
    }
    // The certificate is self-signed and so is its own root. Clients get a copy outside the data
    // directory, which is closed to other users.
    const QString clientCopy = dir_.filePath(QStringLiteral("root.crt"));
    QFile::copy(certificate, clientCopy);
    // The variable holds for the whole process and the programs it starts, so clients check
    // against the certificate of the server made last.
    qputenv("PGSSLROOTCERT", QFile::encodeName(clientCopy));

    port_ = freeLoopbackPort();
    const QString sockets = dir_.filePath(QStringLiteral("sockets"));
    QDir().mkpath(sockets);
    if (root)
        chownTree(sockets);
    // Appending is enough: when a setting occurs twice in postgresql.conf, the last one counts, so
    // these lines override what initdb wrote.
    QFile conf(data_ + QStringLiteral("/postgresql.conf"));
    if (!conf.open(QIODevice::Append))
        qFatal("cannot write postgresql.conf");
    // The three settings that are off give up surviving a crash in return for speed. English
    // server messages (lc_messages C) keep error texts the same on every machine.
    conf.write(QStringLiteral("\nlisten_addresses = '127.0.0.1'\nport = %1\n"
                              "unix_socket_directories = '%2'\nssl = on\n"
                              "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                              "max_connections = 60\nlc_messages = 'C'\n")
                   .arg(port_)
                   .arg(sockets)
                   .toUtf8());
    // Closing writes out the buffered lines; the server reads the file when it starts.
    conf.close();
    // TLS only, and a password for every role; no connection through the socket.
    QFile hba(data_ + QStringLiteral("/pg_hba.conf"));
    // Truncating removes the rules that initdb wrote, which would otherwise come first: PostgreSQL
    // applies the first rule that matches a connection.
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write pg_hba.conf");
    hba.write("hostssl all all 127.0.0.1/32 scram-sha-256\n");
    hba.close();
    start();
}

PostgresServer::~PostgresServer()
{
    // Closes the test's sessions even when the server is already stopped; stop() itself runs only
    // for a running one.
    superuserConnections_.clear();
    if (running_)
        stop();
}

void PostgresServer::runAsServer(const QString& program, const QStringList& arguments) const
{
    if (!runsAsRoot()) {
        runChecked(program, arguments);
        return;
    }
    // setpriv changes the user but not the environment, so HOME would still name root's directory,
    // which nobody cannot use.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), dir_.path());
    // Drops the user, the group and the extra groups before the program starts. The -- keeps the
    // program's own options from being read as setpriv's.
    runChecked(QStringLiteral("setpriv"),
               QStringList{QStringLiteral("--reuid=%1").arg(kNobody),
                           QStringLiteral("--regid=%1").arg(kNobody),
                           QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                   arguments,
               environment);
}

void PostgresServer::start()
{
    // -w waits until the server accepts connections, so the caller can connect at once. running_
    // is set only after that, since a failure does not return from runChecked.
    runAsServer(binary("pg_ctl"), {QStringLiteral("start"), QStringLiteral("-w"),
                                   QStringLiteral("-s"), QStringLiteral("-D"), data_,
                                   QStringLiteral("-l"), data_ + QStringLiteral("/server.log")});
    running_ = true;
}

void PostgresServer::stop()
{
    // The cached connections would be dead after the stop. With the cache empty, superuser() opens
    // new ones after the next start().
    superuserConnections_.clear();
    // The fast mode ends sessions that are still open instead of waiting for them to leave.
    runAsServer(binary("pg_ctl"),
                {QStringLiteral("stop"), QStringLiteral("-w"), QStringLiteral("-s"),
                 QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-D"), data_});
    running_ = false;
}

QString PostgresServer::dataSource() const
{
    return QStringLiteral("pg:127.0.0.1:%1").arg(port_);
}

QString PostgresServer::connectionString(const QString& database, const QString& login,
                                         const QString& password) const
{
    // Quotes in the password and login are doubled: a"b is written as "a""b". The arg call with
    // four texts fills all places in one pass, so a %1 inside a password is left as it is. The
    // database name goes in unchanged.
    return QStringLiteral("Password=\"%1\";User ID=\"%2\";Initial Catalog=\"%3\";Data Source=%4")
        .arg(QString(password).replace(u'"', QLatin1String("\"\"")),
             QString(login).replace(u'"', QLatin1String("\"\"")), database, dataSource());
}

QString PostgresServer::superuserConnectionString(const QString& database) const
{
    return connectionString(database, QLatin1String(kSuperuser), superuserPassword_);
}

void PostgresServer::createDatabase(const QString& name, const QString& templateName)
{
    // The name is put between quotes as it is, which keeps its upper and lower case; it must not
    // contain a quote itself.
    QString sql = QStringLiteral("CREATE DATABASE \"%1\"").arg(name);
    if (!templateName.isEmpty()) {
        // A template is copied only while no session is on it.
        superuserConnections_.erase(templateName);
        sql += QStringLiteral(" TEMPLATE \"%1\"").arg(templateName);
    }
    // Sent from the postgres database because the new one does not exist yet, and a session on the
    // template would block the copy.
    run(QStringLiteral("postgres"), {sql});
    // The roles belong to the whole server and may have moved on since the template was
    // made (a clerk blocked, a password changed): a copy of a ZEM 19 database takes them back
    // to its own rows.
    if (!templateName.isEmpty())
        run(name, {QStringLiteral("DO $$ BEGIN IF to_regproc('public.zem_sync_roles') IS NOT NULL "
                                  "THEN PERFORM zem_sync_roles(); END IF; END $$")});
}

void PostgresServer::dropDatabase(const QString& name)
{
    // The test's own session is closed here in an orderly way and leaves no dead entry in the
    // cache. FORCE then ends the sessions of others, such as a program under test that is still
    // connected.
    superuserConnections_.erase(name);
    run(QStringLiteral("postgres"),
        {QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(name)});
}

Connection& PostgresServer::superuser(const QString& database) const
{
    // The first use of a database creates an empty entry, which is filled and opened below. The
    // reference returned stays valid until that database's entry is erased or the cache is
    // cleared.
    std::unique_ptr<Connection>& c = superuserConnections_[database];
    if (!c) {
        c = std::make_unique<Connection>();
        c->setConnectionString(superuserConnectionString(database));
        c->open();
    }
    return *c;
}

void PostgresServer::run(const QString& database, const QStringList& statements) const
{
    // All statements go over the same session in the order given, so a later one sees what an
    // earlier one set.
    Connection& c = superuser(database);
    for (const QString& s : statements)
        c.execute(s);
}

QString PostgresServer::runScript(const QString& database, const QString& path,
                                  const QStringList& variables) const
{
    // -X ignores the user's psqlrc. ON_ERROR_STOP makes psql exit with an error at the first
    // failed statement; without it psql would go on and runChecked would take the script for a
    // success.
    QStringList arguments{QStringLiteral("-X"), QStringLiteral("-q"),
                          QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                          QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("-p"), QString::number(port_),
                          QStringLiteral("-U"), QLatin1String(kSuperuser),
                          QStringLiteral("-d"), database,
                          QStringLiteral("-f"), path};
    // Each entry has psql's form name=value and reaches the script as a psql variable.
    for (const QString& v : variables)
        arguments << QStringLiteral("-v") << v;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password travels in the environment, so psql neither asks for it nor shows it among its
    // arguments.
    environment.insert(QStringLiteral("PGPASSWORD"), superuserPassword_);
    // verify-full checks both the certificate, against PGSSLROOTCERT, and the host name in it.
    environment.insert(QStringLiteral("PGSSLMODE"), QStringLiteral("verify-full"));
    return QString::fromUtf8(runChecked(QStringLiteral("psql"), arguments, environment));
}

QVariant PostgresServer::scalar(const QString& database, const QString& sql) const
{
    const QList<QVariantList> r = rows(database, sql);
    // An answer without rows gives an invalid QVariant, which converts to 0 or an empty text, so a
    // caller that must tell the two apart has to ask isValid(). All rows are fetched even though
    // only the first is used.
    return r.isEmpty() || r.first().isEmpty() ? QVariant() : r.first().first();
}

QList<QVariantList> PostgresServer::rows(const QString& database, const QString& sql) const
{
    // The rows are copied out completely, so the caller holds no open result on the shared
    // connection when the next statement runs there.
    Result result = superuser(database).run(sql);
    QList<QVariantList> out;
    while (result.next()) {
        QVariantList row;
        for (int i = 0; i < result.columnCount(); ++i)
            row << result.value(i);
        out << row;
    }
    return out;
}
