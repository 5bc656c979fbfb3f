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
        Drip,    // the head, then the body at `bytesPerSecond`, then the connection is closed
    };
    struct Answer {
        Manner manner = Manner::Reply;
        QByteArray bytes;
        QByteArray body = {};
        qint64 bytesPerSecond = 0;
    };
    // A complete answer with Content-Length; `headers` are extra lines, each ended by CR LF.
    static Answer reply(int status, const QByteArray& body, const QByteArray& headers = {});
    // Bytes exactly as given.
    static Answer raw(const QByteArray& bytes) { return {Manner::Reply, bytes}; }
    static Answer endless();
    static Answer silent() { return {Manner::Silent, {}}; }
    static Answer hangup() { return {Manner::Hangup, {}}; }
    // A 200 answer with Content-Length whose body arrives in small pieces at about this rate.
    static Answer dripping(const QByteArray& body, qint64 bytesPerSecond);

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

// The hash that a release's signature covers.
QByteArray Blake2b512(const QByteArray& bytes);

// A folder in which nothing can be created or removed, not even by root, for as long as this
// lives: the immutable attribute of Linux file systems.
class ImmutableFolder {
public:
    // Empty when a folder can be made immutable here, else why not.
    static QString unavailableBecause(const QString& folder);
    explicit ImmutableFolder(QString path);
    ~ImmutableFolder();
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

private:
    QString path_;
};

// A small file system of its own at `path`, a tmpfs of `bytes`, for as long as this lives: a
// disk that fills up. Only root can mount one.
class SmallDisk {
public:
    // Empty when one can be mounted here, else why not.
    static QString unavailableBecause(const QString& folder);
    SmallDisk(QString path, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

private:
    QString path_;
};

// Another local user, "nobody", running `command` by /bin/sh with `arguments` as $1, $2 ...
// Only root can act as another user: empty when this process can, else why not.
QString OtherUserUnavailableBecause();
// The command's exit status.
int RunAsOtherUser(const QString& command, const QStringList& arguments = {});
