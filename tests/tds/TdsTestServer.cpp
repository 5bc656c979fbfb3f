#include "TdsTestServer.h"

#include "TdsSession.h"
#include "TdsWire.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kPollMs = 10;
constexpr int kStateChangeMs = 10000;

// The certificates of every test server of this process, in the PEM file that the program's
// FreeTDS connections trust (ZEM_SQLSERVER_CA_FILE), as a workstation trusts the university's
// servers; programs started by the test inherit it.
void trustInThisProcess(const QByteArray& certificatePem)
{
    static std::mutex mutex;
    static QTemporaryDir folder;
    const std::lock_guard lock(mutex);
    const QString path = folder.filePath(QStringLiteral("trusted-test-servers.pem"));
    QFile bundle(path);
    if (!folder.isValid() || !bundle.open(QIODevice::Append) ||
        bundle.write(certificatePem) != certificatePem.size())
        throw std::runtime_error("cannot write the test servers' certificates to " +
                                 path.toStdString());
    qputenv("ZEM_SQLSERVER_CA_FILE", QFile::encodeName(path));
}

// Hands each new connection's socket to a callback instead of queueing it.
class Listener : public QTcpServer {
public:
    std::function<void(qintptr)> onConnection;

protected:
    void incomingConnection(qintptr descriptor) override { onConnection(descriptor); }
};

// A connection served on a thread of its own.
class SessionThread : public QThread {
public:
    SessionThread(qintptr descriptor, std::shared_ptr<TdsTestServer::Shared> shared)
        : descriptor_(descriptor)
        , shared_(std::move(shared))
    {
    }
    void stop() { stop_ = true; }

protected:
    void run() override
    {
        TdsSession session(descriptor_, shared_, stop_);
        session.run();
    }

private:
    qintptr descriptor_;
    std::shared_ptr<TdsTestServer::Shared> shared_;
    std::atomic<bool> stop_{false};
};

} // namespace

class TdsTestServer::Worker : public QThread {
public:
    explicit Worker(TdsTestServer& owner)
        : owner_(owner)
    {
    }

protected:
    void run() override
    {
        Listener server;
        server.onConnection = [this](qintptr descriptor) { accept(descriptor); };
        while (!owner_.stopping_) {
            const State wanted = owner_.wanted_;
            if (wanted == State::Down) {
                endSessions();
                server.close();
                owner_.shared_->state = State::Down;
                msleep(kPollMs);
                continue;
            }
            if (!server.isListening() && !server.listen(QHostAddress::LocalHost, owner_.port_)) {
                msleep(kPollMs);
                continue;
            }
            owner_.port_ = server.serverPort();
            owner_.shared_->state = wanted;
            server.waitForNewConnection(kPollMs);
            std::erase_if(sessions_, [](const auto& s) {
                if (!s->isFinished())
                    return false;
                s->wait();
                return true;
            });
        }
        endSessions();
    }

private:
    void accept(qintptr descriptor)
    {
        if (owner_.shared_->state == State::HangingUp) {
            QTcpSocket socket;
            socket.setSocketDescriptor(descriptor);
            socket.abort();
            return;
        }
        auto session = std::make_unique<SessionThread>(descriptor, owner_.shared_);
        session->start();
        sessions_.push_back(std::move(session));
    }

    void endSessions()
    {
        for (const auto& s : sessions_)
            s->stop();
        for (const auto& s : sessions_)
            s->wait();
        sessions_.clear();
    }

    TdsTestServer& owner_;
    std::vector<std::unique_ptr<SessionThread>> sessions_;
};

TdsTestServer::TdsTestServer()
    : TdsTestServer(Options{})
{
}

TdsTestServer::TdsTestServer(Options options)
    : shared_(std::make_shared<Shared>())
    , worker_(std::make_unique<Worker>(*this))
{
    shared_->options = std::move(options);
    if (tds::collationNamed(shared_->options.collation).isEmpty())
        throw std::invalid_argument("the SQL Server test server knows no collation " +
                                    shared_->options.collation.toStdString());
    if (shared_->options.encryption) {
        shared_->tls = TdsTls::Context::selfSigned();
        if (shared_->tls)
            trustInThisProcess(shared_->tls->certificatePem());
    }
    port_ = shared_->options.port;
    worker_->start();
    become(State::Serving);
}

TdsTestServer::~TdsTestServer()
{
    stopping_ = true;
    worker_->wait();
}

QString TdsTestServer::connectionString(const QString& login, const QString& password) const
{
    const QString& name = shared_->options.databaseName;
    const QString database = !name.isEmpty() ? name
                             : shared_->options.databaseFile.isEmpty()
                                 ? QStringLiteral("marks")
                                 : QFileInfo(shared_->options.databaseFile).completeBaseName();
    return QStringLiteral("Provider=SQLOLEDB.1;Password=%1;User ID=%2;"
                          "Initial Catalog=%3;Data Source=127.0.0.1,%4")
        .arg(password, login, database)
        .arg(port_);
}

void TdsTestServer::become(State state)
{
    wanted_ = state;
    const QDeadlineTimer deadline(kStateChangeMs);
    while (shared_->state != state && !deadline.hasExpired())
        QThread::msleep(kPollMs);
    if (shared_->state != state)
        throw std::runtime_error(QStringLiteral("the SQL Server test server did not change its "
                                                "state (is port %1 in use?)")
                                     .arg(port_)
                                     .toStdString());
}

QList<TdsTestServer::Counters> TdsTestServer::connections() const
{
    const std::lock_guard lock(shared_->countersMutex);
    QList<Counters> out;
    for (const auto& c : shared_->counters)
        out << *c;
    return out;
}

QList<TdsTestServer::ProcedureCall> TdsTestServer::procedureCalls() const
{
    std::lock_guard lock(shared_->callsMutex);
    return shared_->calls;
}

TdsTestServer::Counters TdsTestServer::total() const
{
    Counters sum;
    for (const Counters& c : connections()) {
        sum.packetsIn += c.packetsIn;
        sum.packetsOut += c.packetsOut;
        sum.bytesIn += c.bytesIn;
        sum.bytesOut += c.bytesOut;
        sum.roundTrips += c.roundTrips;
        sum.cancels += c.cancels;
        sum.errors += c.errors;
    }
    return sum;
}
