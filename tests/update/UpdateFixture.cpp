#include "UpdateFixture.h"

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QUrl>
#include <memory>
#include <stdexcept>

namespace {

constexpr int kMinisignTimeoutMs = 30000;
constexpr qint64 kEndlessChunkBytes = 64 * 1024;
// "Endless" within a bound, so that a client that never stops cannot make the test run on.
constexpr qint64 kEndlessLimitBytes = 256 * 1024 * 1024;

void runMinisign(const QStringList& arguments)
{
    QProcess minisign;
    minisign.start(QStringLiteral(ZEM_MINISIGN), arguments);
    if (!minisign.waitForFinished(kMinisignTimeoutMs) ||
        minisign.exitStatus() != QProcess::NormalExit || minisign.exitCode() != 0)
        throw std::runtime_error("minisign " + arguments.join(u' ').toStdString() +
                                 " failed: " + minisign.readAllStandardError().toStdString());
}

LoopbackHttpServer::Request parseRequest(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    LoopbackHttpServer::Request request;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    request.rawPath = requestLine.value(1);
    request.path = QUrl::fromPercentEncoding(request.rawPath);
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    return request;
}

} // namespace

LoopbackHttpServer::Answer LoopbackHttpServer::reply(int status, const QByteArray& body,
                                                     const QByteArray& headers)
{
    return raw("HTTP/1.1 " + QByteArray::number(status) +
               " Status\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body);
}

LoopbackHttpServer::Answer LoopbackHttpServer::endless()
{
    return {Manner::Endless, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
}

LoopbackHttpServer::LoopbackHttpServer()
{
    if (!server_.listen(QHostAddress::LocalHost))
        throw std::runtime_error("cannot listen on 127.0.0.1");
    connect(&server_, &QTcpServer::newConnection, this, &LoopbackHttpServer::accept);
}

QString LoopbackHttpServer::authority() const
{
    return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort());
}

void LoopbackHttpServer::accept()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto head = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
            const bool complete = head->contains("\r\n\r\n");
            head->append(socket->readAll());
            if (!complete && head->contains("\r\n\r\n"))
                serve(socket, parseRequest(head->left(head->indexOf("\r\n\r\n"))));
        });
    }
}

void LoopbackHttpServer::serve(QTcpSocket* socket, const Request& request)
{
    requests_ << request;
    if (onRequest)
        onRequest(request);
    const Answer answer = answers_.value(request.path, reply(404, "Not Found"));
    switch (answer.manner) {
    case Manner::Reply:
        socket->write(answer.bytes);
        socket->disconnectFromHost();
        break;
    case Manner::Endless: {
        socket->write(answer.bytes);
        auto sent = std::make_shared<qint64>(0);
        const auto more = [socket, sent] {
            if (socket->bytesToWrite() > kEndlessChunkBytes || *sent >= kEndlessLimitBytes)
                return;
            socket->write(QByteArray(kEndlessChunkBytes, 'x'));
            *sent += kEndlessChunkBytes;
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        break;
    }
    case Manner::Silent:
        break;
    case Manner::Hangup:
        socket->abort();
        socket->deleteLater();
        break;
    }
}

MinisignKey::MinisignKey()
{
    const QString publicFile = folder_.filePath(QStringLiteral("key.pub"));
    runMinisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), publicFile,
                 QStringLiteral("-s"), folder_.filePath(QStringLiteral("key.sec"))});
    publicKey_ = QString::fromLatin1(FileBytes(publicFile).split('\n').value(1).trimmed());
}

QByteArray MinisignKey::sign(const QByteArray& bytes, const QByteArray& trustedComment,
                             bool legacy) const
{
    const QString file = folder_.filePath(QStringLiteral("signed"));
    const QString signature = file + QStringLiteral(".minisig");
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the file to sign");
    out.close();
    QStringList arguments = {QStringLiteral("-S"),
                             QStringLiteral("-s"),
                             folder_.filePath(QStringLiteral("key.sec")),
                             QStringLiteral("-m"),
                             file,
                             QStringLiteral("-x"),
                             signature,
                             QStringLiteral("-t"),
                             QString::fromUtf8(trustedComment)};
    if (legacy)
        arguments << QStringLiteral("-l");
    runMinisign(arguments);
    return FileBytes(signature);
}

QByteArray ReleaseComment(const QString& platform, quint64 release, qint64 size)
{
    return QStringLiteral("zem19 platform=%1 release=%2 size=%3")
        .arg(platform)
        .arg(release)
        .arg(size)
        .toUtf8();
}

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
