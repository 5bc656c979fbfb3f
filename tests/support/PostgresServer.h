#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <map>
#include <memory>

class Connection;

// A PostgreSQL server of the test's own: a cluster made by initdb in a temporary folder,
// run by pg_ctl on a free loopback port, TLS only, stopped and removed with the object. No
// service of the machine is used. Under root (CI), the server runs as the unprivileged user
// "nobody", since initdb refuses root. The client trusts the cluster's own certificate
// through libpq's PGSSLROOTCERT, set for this process and the processes it starts.
class PostgresServer {
public:
    // Where Debian's postgresql-15 puts initdb and pg_ctl.
    static constexpr char kBinaries[] = "/usr/lib/postgresql/15/bin";

    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Whether this machine has the server's programs.
    static bool installed();
    // The same, for a test that skips without them; where every engine is required
    // (TestEngine::everyEngineRequired) a missing server ends the test program instead.
    static bool available();

    static constexpr char kSuperuserLogin[] = "postgres";

    quint16 port() const { return port_; }
    // "pg:127.0.0.1:<port>", the settings file's Data Source.
    QString dataSource() const;
    QString superuserPassword() const { return superuserPassword_; }
    // A connection string to a database of this server under a role.
    QString connectionString(const QString& database, const QString& login,
                             const QString& password) const;
    QString superuserConnectionString(const QString& database) const;

    // A new, empty database; with a template, a copy of it, whose clerks' roles (the server's)
    // are set back to its rows.
    void createDatabase(const QString& name, const QString& templateName = {});
    void dropDatabase(const QString& name);

    // Runs statements as the superuser on a database; throws with the server's text.
    void run(const QString& database, const QStringList& statements) const;
    // Runs a psql script as the superuser, with psql variables; fails the test on an error.
    // Returns what psql printed.
    QString runScript(const QString& database, const QString& path,
                      const QStringList& variables = {}) const;
    QVariant scalar(const QString& database, const QString& sql) const;
    QList<QVariantList> rows(const QString& database, const QString& sql) const;

    // The server stops (fast: its sessions end) and comes back on the same port.
    void stop();
    void start();
    void restart()
    {
        stop();
        start();
    }
    bool running() const { return running_; }

private:
    void runAsServer(const QString& program, const QStringList& arguments) const;
    // The superuser's connection to a database, opened once: every TLS handshake costs.
    Connection& superuser(const QString& database) const;

    mutable std::map<QString, std::unique_ptr<Connection>> superuserConnections_;

    QTemporaryDir dir_;
    QString data_;
    QString superuserPassword_;
    quint16 port_ = 0;
    bool running_ = false;
};
