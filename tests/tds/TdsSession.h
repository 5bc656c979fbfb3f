#pragma once

#include "TdsTestServer.h"
#include "TdsWire.h"

#include <QHash>
#include <QTcpSocket>
#include <atomic>
#include <memory>

class TdsDatabase;
struct SqlServerError;
class ResultCursor;
namespace tsql {
struct Statement;
}

// One client's connection to the test server: whole messages in, one answer per message out,
// with the session's settings and prepared statements. A message that breaks the protocol
// drops this connection only.
class TdsSession {
public:
    TdsSession(qintptr socketDescriptor, std::shared_ptr<TdsTestServer::Shared> shared,
               const std::atomic<bool>& stop);
    ~TdsSession();
    TdsSession(const TdsSession&) = delete;
    TdsSession& operator=(const TdsSession&) = delete;

    // Serves until the client hangs up, breaks the protocol or the server stops.
    void run();

private:
    class Reply;
    struct Parameter {
        QString name;
        bool output = false;
        tds::TypedValue value;
    };
    struct Prepared {
        QString declaration;
        QString statement;
    };

    bool receive();
    // Bytes from the connection, decrypted where TLS covers them, to the messages that arrive.
    void take(const QByteArray& raw);
    void answerPrelogin(const QByteArray& message);
    // Takes the whole messages that have arrived; false when the connection must end.
    bool serveArrived();
    void answer(quint8 type, const QByteArray& message);
    void signIn(const QByteArray& message);
    void runBatch(const QByteArray& message);
    void runRpc(const QByteArray& message);
    void runRpcCall(tds::Reader& reader, Reply& reply);
    // Runs a statement text; false when it was cancelled.
    bool runStatements(Reply& reply, const QString& text,
                       const QHash<QString, tds::TypedValue>& values, bool inProcedure);
    // Sends a result and its DONE; `rowCount` takes the rows it read or changed.
    bool sendResult(Reply& reply, ResultCursor& cursor, bool inProcedure,
                    qint64* rowCount = nullptr);
    void applySetting(const tsql::Statement& statement);
    void refuse(Reply& reply, int number, quint8 doneToken);
    void addError(Reply& reply, const SqlServerError& error, const QString& procedure = {});
    void trace(const QString& text) const;

    // True when an ATTENTION has arrived; other input stays queued.
    bool attentionArrived();
    // Sends bytes to the client; with publishFirst the counters go out before them.
    void write(const QByteArray& bytes, int packets, bool publishFirst = false);
    void publishCounters();

    std::unique_ptr<QTcpSocket> socket_;
    std::shared_ptr<TdsTestServer::Shared> shared_;
    const std::atomic<bool>& stop_;
    std::shared_ptr<TdsTestServer::Counters> published_;
    TdsTestServer::Counters counters_;

    QByteArray inbox_;
    QByteArray message_;
    quint8 messageType_ = 0;
    int packetSize_ = tds::kDefaultPacketSize;
    bool signedIn_ = false;
    bool closing_ = false;
    QString login_;
    std::unique_ptr<TdsDatabase> database_;
    std::unique_ptr<TdsTls> tls_;
    bool decrypting_ = false;
    bool encrypting_ = false;
    QString dateFormat_ = QStringLiteral("mdy");
    bool noCount_ = false;
    bool xactAbort_ = false;
    QHash<int, Prepared> prepared_;
    int nextHandle_ = 1;
};
