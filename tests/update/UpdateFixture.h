#pragma once

#include "signin/ReleaseSignature.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>

class QTcpSocket;

// An HTTP server of the test's own on 127.0.0.1: answers each path with a fixed answer, 404
// for any other, and records every request.
class LoopbackHttpServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        // Decoded, and as it came on the wire.
        QString path;
        QByteArray rawPath;
        // Header names in lower case.
        QMap<QByteArray, QByteArray> headers;
    };

    enum class Manner {
        Reply,   // the bytes, then the connection is closed
        Endless, // the bytes as the head, then body bytes without end
        Silent,  // never a byte
        Hangup,  // the connection is closed at once
    };
    struct Answer {
        Manner manner = Manner::Reply;
        QByteArray bytes;
    };
    // A complete answer with Content-Length; `headers` are extra lines, each ended by CR LF.
    static Answer reply(int status, const QByteArray& body, const QByteArray& headers = {});
    // Bytes exactly as given.
    static Answer raw(const QByteArray& bytes) { return {Manner::Reply, bytes}; }
    static Answer endless();
    static Answer silent() { return {Manner::Silent, {}}; }
    static Answer hangup() { return {Manner::Hangup, {}}; }

    LoopbackHttpServer();
    // "127.0.0.1:port"
    QString authority() const;
    void answer(const QString& path, const Answer& answer) { answers_[path] = answer; }
    const QList<Request>& requests() const { return requests_; }
    // Called as each request has arrived, before it is answered.
    std::function<void(const Request&)> onRequest;

private:
    void accept();
    void serve(QTcpSocket* socket, const Request& request);

    QTcpServer server_;
    QMap<QString, Answer> answers_;
    QList<Request> requests_;
};

Q_DECLARE_METATYPE(LoopbackHttpServer::Answer)

// A throwaway minisign key pair without password, made by `minisign -G` in a temporary
// folder, and signatures made with it by `minisign -S`.
class MinisignKey {
public:
    MinisignKey();
    // The base64 line of the public key file.
    QString publicKey() const { return publicKey_; }
    ReleaseKey releaseKey() const { return ReleaseKey::fromBase64(publicKey_); }
    // The signature file of `bytes`, prehashed unless `legacy`.
    QByteArray sign(const QByteArray& bytes, const QByteArray& trustedComment,
                    bool legacy = false) const;

private:
    QTemporaryDir folder_;
    QString publicKey_;
};

// The trusted comment of a release, as the release engineer writes it.
QByteArray ReleaseComment(const QString& platform, quint64 release, qint64 size);

// The bytes of a file; empty when it cannot be read.
QByteArray FileBytes(const QString& path);
