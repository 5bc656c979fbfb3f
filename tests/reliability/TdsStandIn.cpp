#include "TdsStandIn.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Packet types (TDS 7.4, MS-TDS 2.2.3.1.1).
constexpr quint8 kSqlBatch = 0x01;
constexpr quint8 kRpc = 0x03;
constexpr quint8 kReply = 0x04;
constexpr quint8 kAttention = 0x06;
constexpr quint8 kLogin7 = 0x10;
constexpr quint8 kPrelogin = 0x12;
constexpr quint8 kEndOfMessage = 0x01;
constexpr int kHeaderSize = 8;

// Tokens of a reply.
constexpr quint8 kLoginAck = 0xAD;
constexpr quint8 kEnvChange = 0xE3;
constexpr quint8 kDone = 0xFD;
constexpr quint8 kDoneProc = 0xFE;
constexpr quint8 kReturnStatus = 0x79;
constexpr quint8 kError = 0xAA;
constexpr quint8 kInfo = 0xAB;
constexpr int kStatementTerminated = 3621;
constexpr quint16 kDoneError = 0x0002;
constexpr quint16 kDoneAttention = 0x0020;
// The severity of an error that the user's statement caused.
constexpr quint8 kUserErrorClass = 14;

constexpr int kPollMs = 10;
constexpr int kStateChangeMs = 5000;

void appendLittle16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value & 0xFF)).append(char(value >> 8));
}

void appendBig16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value >> 8)).append(char(value & 0xFF));
}

void appendUtf16(QByteArray& bytes, const QString& text)
{
    for (const QChar c : text)
        appendLittle16(bytes, c.unicode());
}

// A B_VARCHAR: the length in characters, then UTF-16LE.
QByteArray shortText(const QString& text)
{
    QByteArray bytes(1, char(text.size()));
    appendUtf16(bytes, text);
    return bytes;
}

// A US_VARCHAR: the length in characters on two bytes, then UTF-16LE.
QByteArray text(const QString& text)
{
    QByteArray bytes;
    appendLittle16(bytes, quint16(text.size()));
    appendUtf16(bytes, text);
    return bytes;
}

QByteArray packet(quint8 type, const QByteArray& payload)
{
    QByteArray bytes;
    bytes.append(char(type)).append(char(kEndOfMessage));
    appendBig16(bytes, quint16(kHeaderSize + payload.size()));
    appendBig16(bytes, 0x0033); // the server process id the client is told
    bytes.append(char(1)).append(char(0));
    return bytes + payload;
}

// The answer to the pre-login: version 15, no encryption, no instance, no MARS.
QByteArray preloginReply()
{
    struct Option {
        quint8 token;
        QByteArray data;
    };
    const std::vector<Option> options{
        {0x00, QByteArray::fromHex("0f0007d00000")}, // VERSION
        {0x01, QByteArray(1, char(0x02))},           // ENCRYPTION: not supported
        {0x02, QByteArray(1, char(0x00))},           // INSTOPT
        {0x03, QByteArray()},                        // THREADID
        {0x04, QByteArray(1, char(0x00))},           // MARS
    };
    QByteArray table;
    QByteArray data;
    const int tableSize = int(options.size()) * 5 + 1;
    for (const Option& o : options) {
        table.append(char(o.token));
        appendBig16(table, quint16(tableSize + data.size()));
        appendBig16(table, quint16(o.data.size()));
        data += o.data;
    }
    table.append(char(0xFF));
    return table + data;
}

QByteArray doneToken(quint8 token, quint16 status)
{
    QByteArray bytes(1, char(token));
    appendLittle16(bytes, status);
    appendLittle16(bytes, 0);     // current command
    bytes += QByteArray(8, '\0'); // row count
    return bytes;
}

QByteArray loginReply()
{
    QByteArray ack;
    ack.append(char(0x01));                 // interface: T-SQL
    ack += QByteArray::fromHex("74000004"); // TDS 7.4
    ack += shortText(QStringLiteral("Microsoft SQL Server"));
    ack += QByteArray::fromHex("0f0007d0"); // program version
    QByteArray token(1, char(kLoginAck));
    appendLittle16(token, quint16(ack.size()));

    QByteArray database;
    database.append(char(0x01)); // the database changed
    database += shortText(QStringLiteral("marks")) + shortText(QStringLiteral("master"));
    QByteArray change(1, char(kEnvChange));
    appendLittle16(change, quint16(database.size()));

    return token + ack + change + database + doneToken(kDone, 0);
}

QByteArray procedureReply()
{
    QByteArray status(1, char(kReturnStatus));
    status += QByteArray(4, '\0');
    return status + doneToken(kDoneProc, 0);
}

// An ERROR or INFO token of SQL Server's message `number`.
QByteArray messageToken(quint8 token, int number, quint8 severity, const QString& message)
{
    QByteArray body;
    const qint32 little = qToLittleEndian(qint32(number));
    body.append(reinterpret_cast<const char*>(&little), sizeof little);
    body.append(char(1)).append(char(severity)); // state, class
    body += text(message) + shortText(QStringLiteral("STANDIN")) + shortText(QString());
    body += QByteArray(4, '\0'); // line number
    QByteArray bytes(1, char(token));
    appendLittle16(bytes, quint16(body.size()));
    return bytes + body;
}

// The reply that refuses a statement with SQL Server's error `number`, followed, as SQL Server
// does, by the notice that the statement was ended.
QByteArray refusalReply(int number, quint8 doneType)
{
    return messageToken(kError, number, kUserErrorClass,
                        QStringLiteral("The stand-in refuses the statement with error %1.")
                            .arg(number)) +
           messageToken(kInfo, kStatementTerminated, 0,
                        QStringLiteral("The statement has been terminated.")) +
           doneToken(doneType, kDoneError);
}

// One client's connection: whole messages in, one reply per message out.
class Client {
public:
    explicit Client(QTcpSocket* socket)
        : socket_(socket)
    {
    }

    bool connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }
    void cut() { socket_->abort(); }

    // Answers every message that has arrived; counts the sign-ins.
    void serve(std::atomic<int>& logins, const std::atomic<int>& refusal)
    {
        if (!receive())
            return;
        while (pending_.size() >= kHeaderSize) {
            const int length = qFromBigEndian<quint16>(pending_.constData() + 2);
            if (length < kHeaderSize || pending_.size() < length)
                return;
            const quint8 type = quint8(pending_[0]);
            const bool last = pending_[1] & kEndOfMessage;
            pending_.remove(0, length);
            if (last)
                answer(type, logins, refusal.load());
        }
    }

    // Takes what has arrived and answers nothing.
    void ignore()
    {
        if (receive())
            pending_.clear();
    }

private:
    bool receive()
    {
        if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(kPollMs))
            return false;
        pending_ += socket_->readAll();
        return true;
    }

    void answer(quint8 type, std::atomic<int>& logins, int refusal)
    {
        switch (type) {
        case kPrelogin:
            socket_->write(packet(kReply, preloginReply()));
            break;
        case kLogin7:
            socket_->write(packet(kReply, loginReply()));
            ++logins;
            break;
        case kSqlBatch:
            socket_->write(packet(kReply, refusal ? refusalReply(refusal, kDone)
                                                  : doneToken(kDone, 0)));
            break;
        case kRpc:
            socket_->write(packet(kReply, refusal ? refusalReply(refusal, kDoneProc)
                                                  : procedureReply()));
            break;
        case kAttention:
            socket_->write(packet(kReply, doneToken(kDone, kDoneAttention)));
            break;
        default:
            socket_->abort();
            return;
        }
        socket_->flush();
    }

    std::unique_ptr<QTcpSocket> socket_;
    QByteArray pending_;
};

} // namespace

class TdsStandIn::Worker : public QThread {
public:
    explicit Worker(TdsStandIn& owner)
        : owner_(owner)
    {
    }

protected:
    void run() override
    {
        QTcpServer server;
        while (!owner_.stopping_) {
            const State wanted = owner_.wanted_;
            if (wanted == State::Down) {
                clients_.clear();
                server.close();
                owner_.state_ = State::Down;
                msleep(kPollMs);
                continue;
            }
            if (!server.isListening() && !server.listen(QHostAddress::LocalHost, owner_.port_)) {
                msleep(kPollMs);
                continue;
            }
            owner_.port_ = server.serverPort();
            owner_.state_ = wanted;
            acceptFrom(server, wanted);
            for (const auto& client : clients_) {
                if (wanted == State::Silent)
                    client->ignore();
                else
                    client->serve(owner_.logins_, owner_.refusal_);
            }
            std::erase_if(clients_, [](const auto& c) { return !c->connected(); });
        }
        clients_.clear();
    }

private:
    void acceptFrom(QTcpServer& server, State state)
    {
        if (!server.waitForNewConnection(clients_.empty() ? kPollMs : 0))
            return;
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            if (state == State::HangingUp) {
                socket->abort();
                delete socket;
                continue;
            }
            // Owned by the client alone, not by the server as well.
            socket->setParent(nullptr);
            clients_.push_back(std::make_unique<Client>(socket));
        }
    }

    TdsStandIn& owner_;
    std::vector<std::unique_ptr<Client>> clients_;
};

TdsStandIn::TdsStandIn()
    : worker_(std::make_unique<Worker>(*this))
{
    worker_->start();
    become(State::Serving);
}

TdsStandIn::~TdsStandIn()
{
    stopping_ = true;
    worker_->wait();
}

QString TdsStandIn::connectionString() const
{
    return QStringLiteral("Provider=SQLOLEDB.1;Password=secret;User ID=zem_u1;"
                          "Initial Catalog=marks;Data Source=127.0.0.1,%1")
        .arg(port_);
}

void TdsStandIn::become(State state)
{
    wanted_ = state;
    const QDeadlineTimer deadline(kStateChangeMs);
    while (state_ != state && !deadline.hasExpired())
        QThread::msleep(kPollMs);
    if (state_ != state)
        throw std::runtime_error("the SQL Server stand-in did not change its state");
}
