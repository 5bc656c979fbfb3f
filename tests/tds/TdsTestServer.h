#pragma once

#include "TdsTls.h"

#include <QList>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>

// A SQL Server for tests on 127.0.0.1, speaking TDS 7.4 as FreeTDS and the Windows drivers
// expect it, each connection on a thread of its own. Behind it is an embedded database of
// the program's schema: a client signs in with one of its logins and is answered under that
// login's rights, with rows, parameters and refusals as SQL Server sends them. Without a
// database it signs anyone in and answers every statement with "done".
//
// It can go down (its connections cut, its port closed) and come back on the same port, as
// a server that restarts, stop answering as behind a cut network, refuse every statement with
// one error, and answer slowly as over a slow link.
class TdsTestServer {
public:
    enum class State {
        Serving,   // signs in and answers
        HangingUp, // takes each new connection and closes it at once
        Silent,    // keeps its connections but answers nothing, as behind a cut network
        Down,      // its connections cut, its port closed
    };

    struct Options {
        // The embedded database behind the server; empty: no database, everyone signs in.
        QString databaseFile;
        // The name clients give as the database; empty: the file's name without extension.
        QString databaseName;
        // 0: a free port.
        quint16 port = 0;
        // Writes every request to the standard error.
        bool trace = false;
        // The collation of the database's texts, which decides the code page of a varchar
        // (Cyrillic_General_CI_AS or Latin1_General_CI_AS).
        QString collation = QStringLiteral("Cyrillic_General_CI_AS");
        // Offers TLS with a certificate made at start-up, as SQL Server always has one: the
        // login is encrypted, and the whole session when the client asks for it.
        bool encryption = true;
    };

    // What a connection encrypted.
    enum class Encryption { None, LoginOnly, Whole };

    // What one connection has sent and received.
    struct Counters {
        qint64 packetsIn = 0;
        qint64 packetsOut = 0;
        qint64 bytesIn = 0;
        qint64 bytesOut = 0;
        // Requests answered: each is one round trip of the client.
        qint64 roundTrips = 0;
        // Requests cancelled by the client while their answer was being sent.
        qint64 cancels = 0;
        Encryption encryption = Encryption::None;
        // SQL Server's numbers of the errors sent, in order.
        QList<int> errors;
    };

    // A stored procedure called by name, with its parameters as they arrived.
    struct ProcedureCall {
        QString name;
        QList<QVariant> values; // a null parameter: an invalid QVariant
        // The parameters' TDS types: "nvarchar", "varchar", "int", "float", "date", ...
        QStringList types;
    };

    TdsTestServer();
    explicit TdsTestServer(Options options);
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    quint16 port() const { return port_; }
    // "Data Source=127.0.0.1,<port>" with the database and a login, as a settings file gives
    // them.
    QString connectionString(const QString& login = QStringLiteral("zem_u1"),
                             const QString& password = QStringLiteral("secret")) const;

    // Returns once the server is in the new state.
    void become(State state);

    // From now on every statement is refused with SQL Server's error of this number, as a
    // constraint refuses it; 0 answers them again.
    void refuseStatementsWith(int errorNumber) { shared_->refusal = errorNumber; }
    // Every answer waits this long before it is sent.
    void delayAnswers(int milliseconds) { shared_->delayMs = milliseconds; }

    // Sign-ins accepted since the start.
    int logins() const { return shared_->logins; }
    // The certificate that the server made at start-up, in PEM; empty when it offers no TLS.
    QByteArray certificatePem() const
    {
        return shared_->tls ? shared_->tls->certificatePem() : QByteArray();
    }
    // Every connection since the start, in the order they came, and all of them together.
    QList<Counters> connections() const;
    Counters total() const;
    // Every call of a stored procedure by name since the start, in order.
    QList<ProcedureCall> procedureCalls() const;

    // What the sessions share with the server.
    struct Shared {
        Options options;
        std::shared_ptr<TdsTls::Context> tls;
        std::atomic<State> state{State::Down};
        std::atomic<int> refusal{0};
        std::atomic<int> delayMs{0};
        std::atomic<int> logins{0};
        std::mutex countersMutex;
        QList<std::shared_ptr<Counters>> counters;
        std::mutex callsMutex;
        QList<ProcedureCall> calls;
    };

private:
    class Worker;

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Worker> worker_;
    std::atomic<quint16> port_{0};
    std::atomic<State> wanted_{State::Serving};
    std::atomic<bool> stopping_{false};
    friend class Worker;
};
