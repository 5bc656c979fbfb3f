/*
 * Serves one client connection of the test server in the TDS protocol, from pre-login to
 * disconnect. run() polls the socket, take() decrypts what came into inbox_, and serveArrived()
 * cuts packets from it, joins them into messages and passes each to answer(). Requests other than
 * a pre-login are answered through a Reply, which gathers tokens and hands packets to write(),
 * where they are encrypted and counted. The order is pre-login, TLS handshake if agreed, login,
 * then batches and procedure calls, which share runStatements() and sendResult(). Date format,
 * NOCOUNT, XACT_ABORT and prepared statements are kept between requests as the session's state.
 */
#include "TdsSession.h"

#include "SqlServerError.h"
#include "TdsDatabase.h"
#include "TdsTls.h"
#include "TsqlTranslation.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>
#include <cstdio>

namespace {

// Bounds each wait on the socket or the delay, so that a stop, a cancel or a lost connection is
// noticed within about this time.
constexpr int kPollMs = 10;
// Answers are written ahead of the client by at most this much, besides what the system's
// socket buffers hold, as SQL Server writes a result no faster than its client reads it.
constexpr qint64 kWriteAhead = 64 * 1024;
// The largest request the server takes; a larger one breaks the connection.
constexpr qsizetype kLargestMessage = 16 * 1024 * 1024;
// A login that asks for a size below this, or above tds::kLargestPacketSize, leaves the packet
// size as it was.
constexpr int kSmallestPacketSize = 512;
// sp_... procedures that the RPC names by number.
enum ProcId : quint16 {
    // The two cursor procedures are reached by number alone: runRpcCall() maps names to numbers
    // for the other five, so a cursor procedure called by name ends in the 2812 error.
    kSpCursorOpen = 2,
    kSpCursorClose = 9,
    kSpExecuteSql = 10,
    kSpPrepare = 11,
    kSpExecute = 12,
    kSpPrepExec = 13,
    kSpUnprepare = 15,
};
// The current command of a DONE.
constexpr quint16 kSelectCommand = 0xC1;
// sendResult() gives this for any statement without columns, whatever kind of change it made.
constexpr quint16 kChangeCommand = 0xC3;
// The engine's answer to a request that the server does not model.
constexpr int kNotModelled = 2812;

// Reduces a qualified name to its last part: "[dbo].[GetMarks];1" loses ";1", splits into "[dbo]"
// and "[GetMarks]", and gives "GetMarks". An empty name splits into one empty part, so last() has
// something to return. Table names given to sp_pkeys go through it too.
QString procedureName(QString name)
{
    name = name.trimmed();
    const qsizetype group = name.indexOf(u';');
    if (group >= 0)
        name = name.left(group);
    QStringList parts;
    for (QString part : name.split(u'.')) {
        part = part.trimmed();
        if (part.startsWith(u'[') && part.endsWith(u']'))
            part = part.mid(1, part.size() - 2);
        parts << part;
    }
    return parts.last();
}

// Checked on the first byte of a packet, before its length is believed, so that a stream that is
// not TDS ends the connection at once instead of waiting for more bytes.
bool isRequestType(quint8 type)
{
    switch (type) {
    case tds::kSqlBatch:
    case tds::kRpc:
    case tds::kAttention:
    case tds::kTransactionManager:
    case tds::kLogin7:
    case tds::kPrelogin:
        return true;
    default:
        return false;
    }
}

// The ALL_HEADERS that lead a batch or an RPC of TDS 7.2 and later.
void skipAllHeaders(tds::Reader& r)
{
    // The total counts its own four bytes: 22 means 18 more to skip. A total below 4 must be
    // refused first, because the unsigned subtraction would wrap to a huge length.
    const quint32 total = r.u32();
    if (total < 4)
        throw tds::ProtocolError("the headers of a request are shorter than their length");
    r.skip(total - 4);
}

} // namespace

// The answer to one request: tokens in, packets out as they fill, the client's ATTENTION
// watched while a long result goes out.
class TdsSession::Reply {
public:
    // A slow link delays the answer; a cancel that arrives meanwhile ends the request, as
    // SQL Server ends a statement that its client cancels.
    explicit Reply(TdsSession& session, bool delayed = true)
        : session_(session)
    {
        // Read once, so a change of the delay applies from the next answer on. Zero or less means
        // no wait.
        const int delay = delayed ? session.shared_->delayMs.load() : 0;
        if (delay <= 0)
            return;
        QDeadlineTimer until(delay);
        while (!until.hasExpired()) {
            if (session_.attentionArrived()) {
                cancelled_ = true;
                return;
            }
            // Sleeping in short steps keeps the cancel check going: a delay of 25 ms is slept as
            // about 10, 10 and 5.
            QThread::msleep(std::min<qint64>(kPollMs, until.remainingTime()));
        }
    }

    // A token; false once the client has cancelled the request.
    bool add(const QByteArray& token)
    {
        // After a cancel further tokens are dropped, and callers take the false as the sign to
        // stop reading rows.
        if (cancelled_)
            return false;
        // A DONE that another token follows goes out before it, with its MORE bit set.
        flushPendingDone();
        buffer_ += token;
        const int room = session_.packetSize_ - tds::kHeaderSize;
        // Waiting for more than two packets' worth spares a write for each row. With a room of
        // 4088 bytes the first write comes once the buffer passes 8176.
        if (buffer_.size() > 2 * room)
            sendFullPackets();
        return !cancelled_;
    }

    // A DONE whose MORE bit is set when another token follows it.
    void done(quint8 token, quint16 status, quint16 command, quint64 rows)
    {
        // The DONE is held back because its MORE bit depends on what comes next; an earlier one
        // still held is now known not to be the last.
        flushPendingDone();
        if (cancelled_)
            return;
        pendingDone_ = tds::done(token, status, command, rows);
    }

    bool cancelled() const { return cancelled_; }

    // Ends the answer; a cancelled one ends with the DONE that acknowledges the ATTENTION.
    void finish()
    {
        // Tokens already in the buffer still go out ahead of the acknowledgement, so the client
        // reads a well-formed stream up to it.
        if (cancelled_) {
            buffer_ += tds::done(tds::kDone, tds::kDoneAttention, 0, 0);
            // Counts cancels that met a running request; an ATTENTION that finds the session idle
            // is acknowledged in answer() and does not pass here.
            ++session_.counters_.cancels;
        } else if (pendingDone_.isEmpty()) {
            // A request that produced no DONE, such as a batch of SET statements, still needs one,
            // or the client would wait for the end of the answer.
            buffer_ += tds::done(tds::kDone, tds::kDoneFinal, 0, 0);
        } else {
            buffer_ += pendingDone_;
        }
        // Cleared without the MORE bit having been set: the DONE just appended is the last token
        // of the answer.
        pendingDone_.clear();
        const QByteArray bytes = tds::packets(tds::kReply, buffer_, session_.packetSize_);
        ++session_.counters_.roundTrips;
        // The counters are out before the answer: a client that has it reads them whole.
        session_.write(bytes, packetCount(buffer_.size()), true);
        buffer_.clear();
    }

private:
    // Must run before anything else is appended to buffer_, or the tokens would leave out of
    // order.
    void flushPendingDone()
    {
        if (pendingDone_.isEmpty())
            return;
        buffer_ += pendingDoneWithMore();
        pendingDone_.clear();
    }

    QByteArray pendingDoneWithMore() const
    {
        QByteArray d = pendingDone_;
        // Byte 0 is the token and the status follows in little-endian order, so its low byte,
        // which holds the MORE bit, is byte 1.
        d[1] = char(quint8(d[1]) | tds::kDoneMore);
        return d;
    }

    int packetCount(qsizetype bytes) const
    {
        const int room = session_.packetSize_ - tds::kHeaderSize;
        // Rounds up: with a room of 4088, 4088 bytes make one packet and 4089 make two. An empty
        // buffer counts as one.
        return int(std::max<qsizetype>(1, (bytes + room - 1) / room));
    }

    void sendFullPackets()
    {
        const int room = session_.packetSize_ - tds::kHeaderSize;
        // Taking one from the size leaves between 1 and room bytes behind, so finish() has
        // something to put in the packet that ends the message. With a room of 4088, 8177 bytes
        // send 8176 and keep 1, while 12264 send 8176 and keep a full 4088.
        const qsizetype whole = (buffer_.size() - 1) / room * room;
        QByteArray out;
        for (qsizetype at = 0; at < whole; at += room) {
            // The zeros leave the end-of-message bit in byte 1 unset, which tells the client that
            // more packets of this answer follow.
            QByteArray header(tds::kHeaderSize, '\0');
            header[0] = char(tds::kReply);
            // The length in the header includes the header itself, and each packet sent here is
            // full.
            qToBigEndian(quint16(session_.packetSize_), header.data() + 2);
            header[5] = 0x33;
            // An eight-bit counter that wraps from 255 to 0, as the one-byte field in the header
            // calls for.
            header[6] = char(++packetNumber_);
            out += header + buffer_.mid(at, room);
        }
        buffer_.remove(0, whole);
        session_.write(out, int(whole / room));
        // The client reads at its own pace: wait for it, and hear it cancel.
        while (session_.socket_->bytesToWrite() > kWriteAhead) {
            if (session_.attentionArrived() || session_.stop_ ||
                session_.socket_->state() != QAbstractSocket::ConnectedState) {
                cancelled_ = true;
                return;
            }
            session_.socket_->waitForBytesWritten(kPollMs);
        }
        // Looks once more even when the socket kept up, since a fast client would otherwise have
        // no chance to cancel between writes.
        if (session_.attentionArrived())
            cancelled_ = true;
    }

    TdsSession& session_;
    // Tokens not yet cut into packets; sendFullPackets() takes from its front and finish() sends
    // the rest.
    QByteArray buffer_;
    // The latest DONE, not yet in buffer_; empty when none is held.
    QByteArray pendingDone_;
    quint8 packetNumber_ = 0;
    // Once set it stays set for the life of the answer.
    bool cancelled_ = false;
};

TdsSession::TdsSession(qintptr socketDescriptor, std::shared_ptr<TdsTestServer::Shared> shared,
                       const std::atomic<bool>& stop)
    : socket_(std::make_unique<QTcpSocket>())
    , shared_(std::move(shared))
    , stop_(stop)
    , published_(std::make_shared<TdsTestServer::Counters>())
{
    // From here the socket object owns the descriptor and closes it.
    socket_->setSocketDescriptor(socketDescriptor);
    // Other sessions append to the same list, so registering takes the lock. published_ is the
    // copy for readers; counters_ is the working one that the session changes without locking.
    const std::lock_guard lock(shared_->countersMutex);
    shared_->counters << published_;
}

TdsSession::~TdsSession() = default;

// Each turn either takes in bytes or times out after kPollMs, so the conditions of the loop are
// looked at again even when the client is idle.
void TdsSession::run()
{
    while (!stop_ && !closing_ && socket_->state() == QAbstractSocket::ConnectedState) {
        if (!receive())
            continue;
        if (shared_->state == TdsTestServer::State::Silent) {
            // A silent server keeps reading, so the client can send and stays connected, but gets
            // no answer; the bytes are dropped, not saved for later.
            inbox_.clear();
            continue;
        }
        try {
            if (!serveArrived())
                break;
        } catch (const std::exception& e) {
            // A broken message, or one the server cannot answer: this connection ends.
            trace(QStringLiteral("dropped: %1").arg(QString::fromUtf8(e.what())));
            break;
        }
    }
    // closing_ is set by a refused login. abort() below discards unsent data, so the error gets up
    // to a second to leave first.
    if (closing_)
        socket_->waitForBytesWritten(1000);
    socket_->abort();
    publishCounters();
}

bool TdsSession::receive()
{
    // Bytes already in the socket's buffer are checked first, because waitForReadyRead() waits for
    // new ones and would delay them.
    if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(kPollMs))
        return false;
    take(socket_->readAll());
    return true;
}

// Common to receive() and attentionArrived(), so that bytes are counted as they came over the
// wire, before decryption, whichever of them read the socket.
void TdsSession::take(const QByteArray& raw)
{
    counters_.bytesIn += raw.size();
    inbox_ += decrypting_ ? tls_->decrypt(raw) : raw;
}

// Returns true when it needs more bytes, leaving an unfinished packet in inbox_ and an unfinished
// message in message_ for the next call. False means that the session is closing; broken input
// throws.
bool TdsSession::serveArrived()
{
    while (inbox_.size() >= tds::kHeaderSize) {
        const quint8 type = quint8(inbox_[0]);
        // The length is big-endian and includes the header, hence the lower bound checked below.
        const int length = qFromBigEndian<quint16>(inbox_.constData() + 2);
        // Known at the header already: a client sends no packet of another type, nor one
        // larger than the packet size agreed at the login.
        if (!isRequestType(type))
            throw tds::ProtocolError("a packet of an unknown type");
        if (length < tds::kHeaderSize || length > packetSize_)
            throw tds::ProtocolError("a packet with an impossible length");
        if (inbox_.size() < length)
            return true;
        const bool last = inbox_[1] & tds::kEndOfMessage;
        if (!message_.isEmpty() && type != messageType_)
            throw tds::ProtocolError("a packet of another type inside a message");
        messageType_ = type;
        message_ += inbox_.mid(tds::kHeaderSize, length - tds::kHeaderSize);
        // Removed before the message is answered, so that attentionArrived() finds at the front of
        // inbox_ whatever the client sent after this packet.
        inbox_.remove(0, length);
        ++counters_.packetsIn;
        // A client that did not ask for encryption encrypts the first packet of its login
        // only, and goes on in the clear.
        if (decrypting_ && counters_.encryption == TdsTestServer::Encryption::LoginOnly)
            decrypting_ = false;
        // Checked after each packet instead of at the end of the message, so message_ can pass the
        // limit by no more than one packet.
        if (message_.size() > kLargestMessage)
            throw tds::ProtocolError("a request larger than the server takes");
        if (!last)
            continue;
        // Empties message_ before answering, so the next packet starts a new message and may be of
        // another type.
        const QByteArray message = std::exchange(message_, {});
        answer(type, message);
        // Repeated after the answer because handling it may have changed the counters since its
        // last write.
        publishCounters();
        if (closing_)
            return false;
    }
    return true;
}

void TdsSession::answer(quint8 type, const QByteArray& message)
{
    // signedIn_ is set at the end of a successful signIn(), so the handlers below can rely on the
    // login being complete.
    if (!signedIn_ && type != tds::kPrelogin && type != tds::kLogin7)
        throw tds::ProtocolError("a request before the login");
    switch (type) {
    case tds::kPrelogin:
        answerPrelogin(message);
        return;
    case tds::kLogin7:
        signIn(message);
        return;
    case tds::kSqlBatch:
        runBatch(message);
        return;
    case tds::kRpc:
        runRpc(message);
        return;
    // The answer skips the delay, which stands for the time of a request.
    case tds::kAttention: {
        // Nothing is running: the cancel is acknowledged at once.
        Reply reply(*this, false);
        reply.done(tds::kDone, tds::kDoneAttention, 0, 0);
        reply.finish();
        return;
    }
    case tds::kTransactionManager: {
        // The content of the message is not read; finish() supplies a plain final DONE.
        Reply reply(*this);
        reply.finish();
        return;
    }
    default:
        throw tds::ProtocolError("a packet of an unknown type");
    }
}

// Called first for the client's options, and then, if encryption was agreed, once for each
// handshake message; tls_ being set tells the two apart.
void TdsSession::answerPrelogin(const QByteArray& message)
{
    if (tls_) {
        // The TLS handshake, carried in pre-login packets both ways.
        if (tls_->established())
            throw tds::ProtocolError("a pre-login after the TLS handshake");
        const QByteArray answer = tls_->handshake(message);
        // A handshake step may have nothing to send back. What it has travels as a pre-login
        // packet, unlike the answer to the options, which is a reply packet.
        if (!answer.isEmpty())
            write(tds::packets(tds::kPrelogin, answer, packetSize_), 1);
        if (tls_->established()) {
            trace(QStringLiteral("TLS established"));
            // serveArrived() has already passed its LoginOnly check for the packet in hand, so
            // that check first applies to the next packet, the login's own. After that one it
            // turns decryption off again.
            decrypting_ = true;
            // When the login alone is encrypted, the server's answers go out in the clear.
            encrypting_ = counters_.encryption == TdsTestServer::Encryption::Whole;
            // What came with the handshake's last packet is the first record of the login.
            if (!inbox_.isEmpty())
                inbox_ = tls_->decrypt(std::exchange(inbox_, {}));
        }
        return;
    }
    constexpr quint8 kEncryptOff = 0;
    constexpr quint8 kEncryptOn = 1;
    constexpr quint8 kEncryptNotSupported = 2;
    const tds::PreloginRequest request = tds::parsePrelogin(message);
    trace(QStringLiteral("PRELOGIN encryption %1").arg(request.encryption));
    // Stands when the server has no TLS set up or the client cannot encrypt; tls_ then stays empty
    // and the login comes in the clear.
    quint8 answer = kEncryptNotSupported;
    if (shared_->tls && request.encryption != kEncryptNotSupported) {
        // As SQL Server: the login encrypted always, the session when the client asks.
        answer = request.encryption == kEncryptOff ? kEncryptOff : kEncryptOn;
        // A request of 0 is answered with 0 and encrypts the login; a request of 1 or 3 is
        // answered with 1 and encrypts the whole session.
        counters_.encryption = answer == kEncryptOff ? TdsTestServer::Encryption::LoginOnly
                                                     : TdsTestServer::Encryption::Whole;
        tls_ = std::make_unique<TdsTls>(shared_->tls);
    }
    write(tds::packets(tds::kReply, tds::preloginReply(answer), packetSize_), 1);
}

void TdsSession::signIn(const QByteArray& message)
{
    const tds::Login7 login = tds::parseLogin7(message);
    trace(QStringLiteral("LOGIN7 %1 database %2 packet size %3")
              .arg(login.userName, login.database)
              .arg(login.packetSize));
    login_ = login.userName;
    Reply reply(*this);
    const TdsTestServer::Options& options = shared_->options;
    // Without a name in the options the file gives it, up to its last dot: "marks.test.db" becomes
    // "marks.test".
    const QString databaseName = options.databaseName.isEmpty()
                                     ? QFileInfo(options.databaseFile).completeBaseName()
                                     : options.databaseName;
    try {
        // Without a database file no credentials are checked and database_ stays null; later
        // requests then get an empty success.
        if (!options.databaseFile.isEmpty()) {
            // A client that names no database is let in; a name is compared without regard to
            // case.
            if (!login.database.isEmpty() &&
                login.database.compare(databaseName, Qt::CaseInsensitive) != 0)
                throw sqlserver::cannotOpenDatabase(login.database);
            database_ =
                std::make_unique<TdsDatabase>(options.databaseFile, login.userName, login.password);
        }
    } catch (const SqlServerError& e) {
        // SQL Server tells a refused client no more than that the login failed.
        // A disabled login is told so, as SQL Server tells it.
        const SqlServerError shown =
            e.number == sqlserver::kCannotOpenDatabase || e.number == sqlserver::kAccountDisabled
                ? e
                : sqlserver::loginFailed(login.userName);
        addError(reply, shown);
        reply.done(tds::kDone, tds::kDoneError, 0, 0);
        reply.finish();
        // Makes serveArrived() return false once this answer is written, and run() then ends the
        // connection. signedIn_ stays false.
        closing_ = true;
        return;
    }
    // Set before the first token is added, so this answer is already cut to the agreed size, which
    // the last environment change reports. serveArrived() holds the client's later packets to the
    // same limit.
    if (login.packetSize >= kSmallestPacketSize && login.packetSize <= tds::kLargestPacketSize)
        packetSize_ = int(login.packetSize);
    const QString database = databaseName.isEmpty() ? QStringLiteral("marks") : databaseName;
    reply.add(tds::envChangeText(1, database, QStringLiteral("master")));
    reply.add(tds::message(tds::kInfo, 5701, 2, 0,
                           QStringLiteral("Changed database context to '%1'.").arg(database)));
    reply.add(tds::envChange(7, tds::collationNamed(options.collation), {}));
    reply.add(tds::envChangeText(2, QStringLiteral("us_english"), {}));
    reply.add(tds::message(tds::kInfo, 5703, 1, 0,
                           QStringLiteral("Changed language setting to us_english.")));
    reply.add(tds::loginAck());
    reply.add(tds::envChangeText(4, QString::number(packetSize_), QString::number(packetSize_)));
    reply.done(tds::kDone, tds::kDoneFinal, 0, 0);
    // Counted before the answer leaves: a client that has it may ask for the count at once.
    signedIn_ = true;
    ++shared_->logins;
    reply.finish();
}

// For the error number that a test sets in shared_->refusal: the request is answered with it and
// not run.
void TdsSession::refuse(Reply& reply, int number, quint8 doneToken)
{
    addError(reply, sqlserver::refusal(number));
    reply.done(doneToken, tds::kDoneError, 0, 0);
}

// Adds up to three messages: the error, the note that the statement ended, and the trigger's own
// error. No DONE is added here, because its token depends on the caller.
void TdsSession::addError(Reply& reply, const SqlServerError& e, const QString& procedure)
{
    reply.add(tds::message(tds::kError, e.number, quint8(e.state), quint8(e.severity), e.text,
                           procedure));
    // SQL Server tells the client that the statement, not the batch, was ended.
    if (e.endsTheStatement())
        reply.add(tds::message(tds::kInfo, sqlserver::kStatementTerminated, 0, 0,
                               QStringLiteral("The statement has been terminated.")));
    // The client sees the note above as information, so it is not counted; a trigger's error
    // counts as two.
    counters_.errors << e.number;
    if (e.raisedInTrigger) {
        reply.add(tds::message(tds::kError, sqlserver::kTriggerEndedTheBatch, 1, 16,
                               QStringLiteral("An error was raised during trigger execution. The "
                                              "batch has been aborted and the user transaction, "
                                              "if any, has been rolled back."),
                               procedure));
        counters_.errors << sqlserver::kTriggerEndedTheBatch;
    }
}

void TdsSession::runBatch(const QByteArray& message)
{
    tds::Reader r(message);
    skipAllHeaders(r);
    // The rest of the message is text of two bytes a character, with no length in front of it.
    const QString text = r.utf16(r.remaining() / 2);
    trace(QStringLiteral("BATCH %1").arg(text));
    Reply reply(*this);
    if (const int refusal = shared_->refusal) {
        refuse(reply, refusal, tds::kDone);
    } else if (database_) {
        // No values are passed, so a variable in a batch raises error 137. Errors are answered
        // inside runStatements(), since false says this is no procedure call.
        runStatements(reply, text, {}, false);
    } else {
        reply.done(tds::kDone, tds::kDoneFinal, 0, 0);
    }
    reply.finish();
}

void TdsSession::runRpc(const QByteArray& message)
{
    tds::Reader r(message);
    skipAllHeaders(r);
    Reply reply(*this);
    if (const int refusal = shared_->refusal) {
        // One refusal answers the whole request, however many calls it holds.
        refuse(reply, refusal, tds::kDoneProc);
        reply.finish();
        return;
    }
    while (!r.atEnd() && !reply.cancelled()) {
        runRpcCall(r, reply);
        // Calls of one request are separated by a byte of their own.
        if (!r.atEnd()) {
            // runRpcCall() stops in front of the separator without taking it, so it is read here.
            const quint8 separator = r.u8();
            if (separator != 0xFF && separator != 0x80 && separator != 0xFE)
                throw tds::ProtocolError("calls of one request without their separator");
        }
    }
    reply.finish();
}

// Reads one call up to the separator or the end of the message, runs it, and closes it with a
// return status, the handle if there is one, and a DONEPROC. SQL errors become part of the answer;
// a broken message throws through to run().
void TdsSession::runRpcCall(tds::Reader& r, Reply& reply)
{
    QString name;
    quint16 procId = 0;
    const quint16 nameLength = r.u16();
    // This length is a marker: a two-byte procedure number follows in place of a name.
    if (nameLength == 0xFFFF)
        procId = r.u16();
    else
        name = r.utf16(nameLength);
    r.u16(); // option flags
    QList<Parameter> parameters;
    while (!r.atEnd()) {
        // A copy of the reader looks one byte ahead, so that r itself stays in place whether a
        // separator or a parameter follows.
        tds::Reader probe = r;
        const quint8 next = probe.u8();
        if (next == 0xFF || next == 0x80 || next == 0xFE)
            break;
        Parameter p;
        p.name = r.bVarChar();
        // The lowest bit of the status marks an output parameter.
        p.output = r.u8() & 0x01;
        p.value = tds::readValue(r);
        parameters << p;
    }
    const QString bare = procedureName(name).toLower();
    // Turning known names into numbers lets one switch serve clients that call by name and clients
    // that call by number.
    if (procId == 0) {
        if (bare == u"sp_executesql")
            procId = kSpExecuteSql;
        else if (bare == u"sp_prepexec")
            procId = kSpPrepExec;
        else if (bare == u"sp_prepare")
            procId = kSpPrepare;
        else if (bare == u"sp_execute")
            procId = kSpExecute;
        else if (bare == u"sp_unprepare")
            procId = kSpUnprepare;
    }
    if (shared_->options.trace) {
        QStringList values;
        for (const Parameter& p : parameters)
            values << QStringLiteral("%1=%2").arg(p.name, p.value.value.toString().left(80));
        trace(QStringLiteral("RPC %1 %2 (%3)")
                  .arg(name)
                  .arg(procId)
                  .arg(values.join(QLatin1String(", "))));
    }
    if (!database_) {
        reply.add(tds::returnStatus(0));
        reply.done(tds::kDoneProc, tds::kDoneFinal, 0, 0);
        return;
    }

    // A parameter the client left out reads as an empty string instead of an index out of range.
    const auto text = [&](int i) {
        return i < parameters.size() ? parameters[i].value.value.toString() : QString();
    };
    // The values of a statement by the names its declaration gives them.
    const auto values = [&](const QString& declaration, int first) {
        // An unnamed value takes the declared name at its position. For sp_executesql first is 2,
        // so parameter 3 has position 1 and gets the second declared name. The keys are in lower
        // case because runStatements() looks them up that way.
        const QStringList names = tsql::declaredParameters(declaration);
        QHash<QString, tds::TypedValue> byName;
        for (int i = first; i < parameters.size(); ++i) {
            const int position = i - first;
            const QString n =
                parameters[i].name.isEmpty() ? names.value(position) : parameters[i].name;
            byName.insert(n.toLower(), parameters[i].value);
        }
        return byName;
    };
    // A SET inside the call lasts only as long as the call, as on SQL Server.
    const QString dateFormat = dateFormat_;
    const bool noCount = noCount_;
    const bool xactAbort = xactAbort_;
    // The database is told about the date format if the call changed it; the two flags live in the
    // session alone. Each path that runs statements must call this, including the one through the
    // catch.
    const auto restoreSettings = [&] {
        if (dateFormat_ != dateFormat) {
            database_->setDateFormat(dateFormat);
            dateFormat_ = dateFormat;
        }
        noCount_ = noCount;
        xactAbort_ = xactAbort;
    };
    // Empty means that no handle is returned, which is different from the handle 0 that a cursor
    // open gives back.
    std::optional<int> handleOut;
    try {
        switch (procId) {
        case kSpExecuteSql:
            // Parameter 0 is the statement, 1 the declaration, and the values start at 2.
            runStatements(reply, text(0), values(text(1), 2), true);
            restoreSettings();
            break;
        case kSpPrepExec:
        case kSpPrepare: {
            const int handle = nextHandle_++;
            prepared_.insert(handle, {text(1), text(2)});
            // Set before the statement runs, so the client gets its handle even if the statement
            // fails, and the handle stays usable.
            handleOut = handle;
            if (procId == kSpPrepExec) {
                // Parameter 0 is the place for the handle, so declaration, statement and values
                // each sit one further on or more: 1, 2 and from 3. sp_prepare stops short of this
                // and leaves errors in the statement to show at execution.
                runStatements(reply, text(2), values(text(1), 3), true);
                restoreSettings();
            }
            break;
        }
        case kSpExecute: {
            // A missing parameter gives handle 0, which is looked up like any other.
            const int handle = parameters.value(0).value.value.toInt();
            const auto found = prepared_.constFind(handle);
            if (found == prepared_.constEnd())
                throw SqlServerError(8179, 4, 16,
                                     QStringLiteral("Could not find prepared statement with "
                                                    "handle %1.")
                                         .arg(handle));
            // The iterator stays valid during the run because runStatements() does not touch
            // prepared_.
            runStatements(reply, found->statement, values(found->declaration, 1), true);
            restoreSettings();
            break;
        }
        case kSpUnprepare:
            // An unknown handle is passed over without an error.
            prepared_.remove(parameters.value(0).value.value.toInt());
            break;
        case kSpCursorOpen:
            // No server cursor is modelled: the statement runs directly, as SQL Server runs
            // one that a cursor cannot hold, and the cursor handle is 0.
            reply.add(tds::message(tds::kInfo, 16954, 1, 10,
                                   QStringLiteral("Executing SQL directly; no cursor.")));
            runStatements(reply, text(1), {}, true);
            restoreSettings();
            handleOut = 0;
            break;
        // There is no cursor to close, so the call just reports success.
        case kSpCursorClose:
            break;
        default:
            if (bare == u"sp_pkeys") {
                QString table;
                // Takes the parameter named @table_name, or else the first unnamed one that is not
                // empty; other parameters are ignored.
                for (const Parameter& p : parameters)
                    if (p.name.compare(QLatin1String("@table_name"), Qt::CaseInsensitive) == 0 ||
                        (p.name.isEmpty() && table.isEmpty()))
                        table = p.value.value.toString();
                const QStringList key = database_->primaryKey(procedureName(table));
                const auto sysname = [](const char* n) {
                    return tds::Column{QString::fromLatin1(n), tds::ColumnType::NVarChar, 128};
                };
                const QList<tds::Column> columns{
                    sysname("TABLE_QUALIFIER"),
                    sysname("TABLE_OWNER"),
                    sysname("TABLE_NAME"),
                    sysname("COLUMN_NAME"),
                    tds::Column{QStringLiteral("KEY_SEQ"), tds::ColumnType::Int, 0},
                    sysname("PK_NAME")};
                reply.add(tds::columnMetadata(columns));
                // KEY_SEQ counts from 1 in key order. A table without a key gives the columns, no
                // rows and a count of 0.
                for (int i = 0; i < key.size(); ++i)
                    reply.add(tds::row(columns, {QStringLiteral("marks"), QStringLiteral("dbo"),
                                                 procedureName(table), key[i], i + 1,
                                                 QStringLiteral("PK_") + procedureName(table)}));
                reply.done(tds::kDoneInProc, tds::kDoneCount, kSelectCommand, quint64(key.size()));
            } else if (bare.startsWith(QLatin1String("sp_"))) {
                throw SqlServerError(kNotModelled, 62, 16,
                                     QStringLiteral("Could not find stored procedure '%1'.")
                                         .arg(procedureName(name)));
            } else {
                // The values go by position and the parameter names are not consulted, so the
                // client must send them in the order the procedure declares.
                QList<tds::TypedValue> positional;
                TdsTestServer::ProcedureCall call{procedureName(name), {}, {}};
                for (const Parameter& p : parameters) {
                    positional << p.value;
                    call.values << p.value.value;
                    call.types << tds::typeName(p.value.type);
                }
                {
                    // Recorded before the call runs, so a call that fails is listed too, and the
                    // lock is released before the database works.
                    std::lock_guard lock(shared_->callsMutex);
                    shared_->calls << call;
                }
                std::unique_ptr<ResultCursor> cursor =
                    database_->call(procedureName(name), positional);
                sendResult(reply, *cursor, true);
            }
            break;
        }
    } catch (const SqlServerError& e) {
        // A direct procedure call has not been rolled back yet. For an error passed on by
        // runStatements() this is the second time, which finds no transaction open.
        if (e.raisedInTrigger)
            database_->rollBackTransaction();
        restoreSettings();
        addError(reply, e, procedureName(name));
        reply.done(tds::kDoneInProc, tds::kDoneError, 0, 0);
    }
    // finish() ends a cancelled answer with its acknowledgement, so closing tokens are not needed.
    if (reply.cancelled())
        return;
    reply.add(tds::returnStatus(0));
    if (handleOut) {
        // The handle goes back under the name of the first parameter, where the client left room
        // for it.
        const Parameter first = parameters.value(0);
        reply.add(
            tds::returnValue(0, first.name, {first.name, tds::ColumnType::Int, 0}, *handleOut));
    }
    reply.done(tds::kDoneProc, tds::kDoneFinal, 0, 0);
}

// Runs the statements of a text in turn. False means that the client cancelled; true is also
// returned when an error ended a batch, since the answer is then complete. Inside a procedure call
// such an error is thrown on instead, so that runRpcCall() can restore the settings and report it.
bool TdsSession::runStatements(Reply& reply, const QString& text,
                               const QHash<QString, tds::TypedValue>& values, bool inProcedure)
{
    const quint8 doneToken = inProcedure ? tds::kDoneInProc : tds::kDone;
    // @@ROWCOUNT: the rows the last statement read or changed.
    qint64 rowCount = 0;
    // The values of the statement's parameters by their names, and its literal arguments.
    const auto bind = [&](const tsql::Statement& statement) {
        QList<tds::TypedValue> bound;
        for (qsizetype i = 0; i < statement.parameters.size(); ++i) {
            const QString& name = statement.parameters[i];
            // An empty name marks a literal, found at the same index in statement.literals. Whole
            // numbers go as BigInt and other literals as NVarChar.
            if (name.isEmpty()) {
                const QVariant literal = statement.literals.value(i);
                bound << tds::TypedValue{literal, literal.typeId() == QMetaType::LongLong
                                                      ? tds::ColumnType::BigInt
                                                      : tds::ColumnType::NVarChar};
                continue;
            }
            const auto found = values.constFind(name.toLower());
            if (found == values.constEnd())
                throw SqlServerError(
                    137, 2, 15,
                    QStringLiteral("Must declare the scalar variable \"%1\".").arg(name));
            bound << *found;
        }
        return bound;
    };
    for (const QString& each : tsql::split(text)) {
        // A cancelled request runs no further statement.
        if (reply.cancelled())
            return false;
        try {
            // Translated one at a time inside the try, so a statement refused here is answered
            // like a failed one, after those before it have already run.
            const tsql::Statement statement = tsql::translate(each);
            switch (statement.kind) {
            case tsql::Statement::Kind::Query: {
                std::unique_ptr<ResultCursor> cursor =
                    database_->run(statement.sql, bind(statement));
                if (!sendResult(reply, *cursor, inProcedure, &rowCount))
                    return false;
                break;
            }
            case tsql::Statement::Kind::Execute: {
                // EXEC in a batch: the procedure's statements end with DONEINPROC, the
                // procedure with its RETURNSTATUS and a DONEPROC of its own.
                const QString name = procedureName(statement.sql);
                // Bound before the call is recorded, so an EXEC with an undeclared variable is not
                // listed as a call.
                const QList<tds::TypedValue> arguments = bind(statement);
                TdsTestServer::ProcedureCall call{name, {}, {}};
                for (const tds::TypedValue& argument : arguments) {
                    call.values << argument.value;
                    call.types << tds::typeName(argument.type);
                }
                {
                    std::lock_guard lock(shared_->callsMutex);
                    shared_->calls << call;
                }
                std::unique_ptr<ResultCursor> cursor = database_->call(name, arguments);
                if (!sendResult(reply, *cursor, true, &rowCount))
                    return false;
                reply.add(tds::returnStatus(0));
                reply.done(tds::kDoneProc, tds::kDoneFinal, 0, 0);
                break;
            }
            case tsql::Statement::Kind::ThrowIfNoRows:
                // Tests the last query, change or EXEC, as a SET leaves the count alone: an UPDATE
                // that changed 0 rows raises the error, one that changed 1 lets the text go on.
                // statement.setting holds the message here.
                if (rowCount == 0)
                    throw SqlServerError(statement.error, statement.errorState, 16,
                                         statement.setting);
                break;
            default:
                applySetting(statement);
                break;
            }
        } catch (const SqlServerError& e) {
            // XACT_ABORT ends the batch at any error and rolls its transaction back, as an
            // error raised in a trigger does whatever the setting.
            if (xactAbort_ || e.raisedInTrigger)
                database_->rollBackTransaction();
            // All three must hold: a constraint error goes on with XACT_ABORT off, but ends the
            // text with it on or when raised in a trigger.
            const bool goesOn = e.endsTheStatement() && !xactAbort_ && !e.raisedInTrigger;
            // The bare throw hands on the same error; the caller then adds it to the answer, so
            // adding it here as well would report it twice.
            if (inProcedure && !goesOn)
                throw;
            addError(reply, e);
            reply.done(doneToken, tds::kDoneError, 0, 0);
            // The batch goes on after a statement that a constraint ended, as on SQL Server.
            if (!goesOn)
                return true;
        }
    }
    return true;
}

// Sends one result, pulling each row as the one before it has been taken, so a slow client also
// slows the reading. False means cancelled, with no DONE added and *rowCount left as it was.
bool TdsSession::sendResult(Reply& reply, ResultCursor& cursor, bool inProcedure, qint64* rowCount)
{
    const quint8 doneToken = inProcedure ? tds::kDoneInProc : tds::kDone;
    // With NOCOUNT on, the DONE goes out without its count bit, which tells the client to
    // disregard the number in it.
    const quint16 countStatus = noCount_ ? tds::kDoneFinal : tds::kDoneCount;
    if (cursor.columns().isEmpty()) {
        // Statements that change nothing report -1, which would turn into a huge number as
        // unsigned.
        const quint64 changed = quint64(std::max<qint64>(0, cursor.rowsAffected()));
        if (rowCount)
            *rowCount = qint64(changed);
        reply.done(doneToken, countStatus, kChangeCommand, changed);
        return true;
    }
    // Copied because the cursor's columns are constant and each needs the server's collation in
    // its metadata.
    QList<tds::Column> columns = cursor.columns();
    const QByteArray collation = tds::collationNamed(shared_->options.collation);
    for (tds::Column& c : columns)
        c.collation = collation;
    if (!reply.add(tds::columnMetadata(columns)))
        return false;
    quint64 rows = 0;
    QVariantList values;
    while (cursor.next(values)) {
        if (!reply.add(tds::row(columns, values)))
            return false;
        ++rows;
    }
    if (rowCount)
        *rowCount = qint64(rows);
    reply.done(doneToken, countStatus, kSelectCommand, rows);
    return true;
}

// Adds no token to the answer; a text of settings alone gets its DONE from Reply::finish().
void TdsSession::applySetting(const tsql::Statement& statement)
{
    switch (statement.kind) {
    case tsql::Statement::Kind::SetDateFormat:
        database_->setDateFormat(statement.setting);
        dateFormat_ = statement.setting;
        break;
    case tsql::Statement::Kind::SetNoCount:
        // Any value other than "on" turns the setting off, and so it is for XACT_ABORT.
        noCount_ = statement.setting == u"on";
        break;
    case tsql::Statement::Kind::SetXactAbort:
        xactAbort_ = statement.setting == u"on";
        break;
    default:
        break;
    }
}

// Looks for a cancel while an answer is in progress, without waiting. What it reads goes through
// take() into inbox_, so a packet that is not an ATTENTION stays there for serveArrived().
bool TdsSession::attentionArrived()
{
    if (socket_->bytesAvailable() > 0 || socket_->waitForReadyRead(0))
        take(socket_->readAll());
    if (inbox_.size() < tds::kHeaderSize || quint8(inbox_[0]) != tds::kAttention)
        return false;
    const int length = qFromBigEndian<quint16>(inbox_.constData() + 2);
    // An ATTENTION that has partly arrived is left in place and found complete by a later call.
    if (inbox_.size() < length)
        return false;
    // Removes at least a header, so a packet that states a smaller length cannot leave part of
    // itself at the front.
    inbox_.remove(0, std::max(length, tds::kHeaderSize));
    // Counted here because serveArrived() will not see this packet.
    ++counters_.packetsIn;
    trace(QStringLiteral("ATTENTION"));
    return true;
}

// Takes whole packets in the clear. bytesOut counts what goes over the wire, so encryption adds to
// it.
void TdsSession::write(const QByteArray& bytes, int packets, bool publishFirst)
{
    const QByteArray raw = encrypting_ ? tls_->encrypt(bytes) : bytes;
    counters_.bytesOut += raw.size();
    counters_.packetsOut += packets;
    if (publishFirst)
        publishCounters();
    socket_->write(raw);
    // Starts sending without waiting for the client; what the system does not take stays in
    // bytesToWrite(), which sendFullPackets() watches.
    socket_->flush();
}

void TdsSession::publishCounters()
{
    // Copying under the lock gives a reader that holds it a consistent set of counts, not one half
    // updated.
    const std::lock_guard lock(shared_->countersMutex);
    *published_ = counters_;
}

void TdsSession::trace(const QString& text) const
{
    // The address of the session tells the lines of parallel connections apart.
    if (shared_->options.trace)
        std::fprintf(stderr, "tds %p: %s\n", static_cast<const void*>(this),
                     text.toUtf8().constData());
}
