/*
 * Gives the update tests a scripted HTTP server, throwaway minisign signatures and awkward local
 * conditions: an immutable folder, a disk that fills up, a second user. The server works from Qt
 * signals on its thread's event loop: it gathers a connection's bytes until the head is complete,
 * records the request, and plays out the answer set for the decoded path. A server, key, folder or
 * disk that cannot be set up throws std::runtime_error, so tests first ask the functions that
 * return why a condition is unavailable. The folder and disk conditions are undone by their
 * destructors.
 */
#include "UpdateFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

constexpr int kMinisignTimeoutMs = 30000;
constexpr qint64 kEndlessChunkBytes = 64 * 1024;
// "Endless" within a bound, so that a client that never stops cannot make the test run on.
constexpr qint64 kEndlessLimitBytes = 256 * 1024 * 1024;
constexpr int kDripIntervalMs = 50;
constexpr int kOtherUserTimeoutMs = 30000;
// User and group id alike. The update tests chown a folder to the same number, so both places must
// change together.
const QString kOtherUser = QStringLiteral("65534");

// Throws unless minisign ends normally with exit code 0 in time. A minisign that cannot be started
// also makes waitForFinished return false, so it is reported here too, with nothing after
// "failed:".
void runMinisign(const QStringList& arguments)
{
    QProcess minisign;
    minisign.start(QStringLiteral(ZEM_MINISIGN), arguments);
    if (!minisign.waitForFinished(kMinisignTimeoutMs) ||
        minisign.exitStatus() != QProcess::NormalExit || minisign.exitCode() != 0)
        throw std::runtime_error("minisign " + arguments.join(u' ').toStdString() +
                                 " failed: " + minisign.readAllStandardError().toStdString());
}

// Splitting at LF leaves a CR on the lines, which trimmed() removes. "GET /a%20b HTTP/1.1" gives
// rawPath "/a%20b" and path "/a b"; a request line of one word gives two empty paths, because
// value() tolerates a missing index.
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

// Content-Length counts the body alone. The CR LF after `headers` makes the blank line that ends
// the head, so an extra header without its own line end would swallow it.
LoopbackHttpServer::Answer LoopbackHttpServer::reply(int status, const QByteArray& body,
                                                     const QByteArray& headers)
{
    return raw("HTTP/1.1 " + QByteArray::number(status) +
               " Status\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body);
}

// With no Content-Length the client cannot know the size beforehand and has to count what arrives.
LoopbackHttpServer::Answer LoopbackHttpServer::endless()
{
    return {Manner::Endless, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
}

LoopbackHttpServer::Answer LoopbackHttpServer::dripping(const QByteArray& body,
                                                        qint64 bytesPerSecond)
{
    return {Manner::Drip,
            "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n",
            body, bytesPerSecond};
}

LoopbackHttpServer::LoopbackHttpServer()
{
    // No port is given, so the system picks a free one and authority() is the way to learn it.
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
            // Taken before the new bytes are added, so that serve() runs once per connection, on
            // the piece that completes the head, however the head was split.
            const bool complete = head->contains("\r\n\r\n");
            head->append(socket->readAll());
            if (!complete && head->contains("\r\n\r\n"))
                serve(socket, parseRequest(head->left(head->indexOf("\r\n\r\n"))));
        });
    }
}

void LoopbackHttpServer::serve(QTcpSocket* socket, const Request& request)
{
    // The request is recorded first, so onRequest finds it in requests(); answers_ is read
    // afterwards, so onRequest can still set the answer to this very request.
    requests_ << request;
    if (onRequest)
        onRequest(request);
    const Answer answer = answers_.value(request.path, reply(404, "Not Found"));
    switch (answer.manner) {
    case Manner::Reply:
        socket->write(answer.bytes);
        // Closes only after the buffered bytes have been written, unlike abort() below.
        socket->disconnectFromHost();
        break;
    case Manner::Endless: {
        socket->write(answer.bytes);
        auto sent = std::make_shared<qint64>(0);
        // Runs again whenever bytes have left the buffer, and adds a chunk only when at most one
        // chunk is still waiting, so memory stays small with a slow client. After 256 MiB it stops
        // writing but leaves the connection open.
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
    case Manner::Drip: {
        socket->write(answer.bytes);
        // 131072 bytes per second make pieces of 131072 * 50 / 1000 = 6553 bytes. Below 20 bytes
        // per second the division gives 0, and without the minimum of 1 the body would never end.
        const qint64 piece = std::max<qint64>(1, answer.bytesPerSecond * kDripIntervalMs / 1000);
        // A child of the socket, so a client that leaves early takes the timer with it.
        auto timer = new QTimer(socket);
        auto sent = std::make_shared<qint64>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, piece, answer] {
            socket->write(answer.body.mid(*sent, piece));
            *sent += piece;
            if (*sent >= answer.body.size()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        timer->start(kDripIntervalMs);
        break;
    }
    case Manner::Silent:
        break;
    case Manner::Hangup:
        socket->abort();
        // Deferred, because this runs inside a signal of the same socket.
        socket->deleteLater();
        break;
    }
}

MinisignKey::MinisignKey()
{
    const QString publicFile = folder_.filePath(QStringLiteral("key.pub"));
    runMinisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), publicFile,
                 QStringLiteral("-s"), folder_.filePath(QStringLiteral("key.sec"))});
    // The file's first line is a comment and the key is the second, index 1.
    publicKey_ = QString::fromLatin1(FileBytes(publicFile).split('\n').value(1).trimmed());
}

// The same two file names serve every call, so a signature is read back before the next call
// overwrites it.
QByteArray MinisignKey::sign(const QByteArray& bytes, const QByteArray& trustedComment,
                             bool legacy) const
{
    const QString file = folder_.filePath(QStringLiteral("signed"));
    const QString signature = file + QStringLiteral(".minisig");
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the file to sign");
    // Flushes the bytes to disk before minisign, another process, reads them.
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

QByteArray Blake2b512(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_512);
}

namespace {

// Sets or clears the immutable attribute; when it cannot, errno tells why.
bool setImmutable(const QString& path, bool immutable)
{
#ifdef Q_OS_LINUX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes and the others are
    // kept.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // close() may overwrite errno, which the callers turn into a message.
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
#else
    Q_UNUSED(path);
    Q_UNUSED(immutable);
    errno = ENOTSUP;
    return false;
#endif
}

} // namespace

QString ImmutableFolder::unavailableBecause(const QString& folder)
{
    const QString probe = folder + QStringLiteral("/immutable-probe");
    if (!QDir().mkpath(probe))
        return QStringLiteral("cannot make ") + probe;
    QString why;
    if (!setImmutable(probe, true))
        why = QStringLiteral("the immutable attribute cannot be set here: %1")
                  .arg(QString::fromLocal8Bit(std::strerror(errno)));
    // An immutable folder cannot be removed, so the attribute goes before rmdir. The reason was
    // put into words above because this call changes errno.
    setImmutable(probe, false);
    QDir().rmdir(probe);
    return why;
}

ImmutableFolder::ImmutableFolder(QString path)
    : path_(std::move(path))
{
    if (!setImmutable(path_, true))
        throw std::runtime_error("cannot make " + path_.toStdString() + " immutable");
}

ImmutableFolder::~ImmutableFolder()
{
    // Without this the temporary folder around it could not be deleted either.
    setImmutable(path_, false);
}

QString OtherUserUnavailableBecause()
{
#ifdef Q_OS_UNIX
    if (::geteuid() != 0)
        return QStringLiteral("only root can act as another user");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is not installed");
    return {};
#else
    return QStringLiteral("POSIX users only");
#endif
}

// The word after `command` becomes $0 of the shell, so `arguments` start at $1. Clearing the
// groups keeps root's supplementary groups from granting access. A non-zero exit status is
// returned; a crash or timeout throws.
int RunAsOtherUser(const QString& command, const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--reuid=") + kOtherUser,
                              QStringLiteral("--regid=") + kOtherUser,
                              QStringLiteral("--clear-groups"), QStringLiteral("/bin/sh"),
                              QStringLiteral("-c"), command, QStringLiteral("attacker")} +
                      arguments);
    if (!process.waitForFinished(kOtherUserTimeoutMs) ||
        process.exitStatus() != QProcess::NormalExit)
        throw std::runtime_error("the other user's command did not end: " + command.toStdString());
    return process.exitCode();
}

namespace {

int mountSmallDisk(const QString& path, qint64 bytes)
{
    QDir().mkpath(path);
    return QProcess::execute(QStringLiteral("mount"),
                             {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                              QStringLiteral("size=%1").arg(bytes), QStringLiteral("tmpfs"), path});
}

// The lazy option detaches the file system at once even when a file on it is still open.
void unmount(const QString& path)
{
    QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), path});
}

} // namespace

QString SmallDisk::unavailableBecause(const QString& folder)
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        return QStringLiteral("only root can mount a file system");
    const QString probe = folder + QStringLiteral("/mount-probe");
    // Being root may not be enough, as in a container without the right to mount, so a mount is
    // tried.
    const int status = mountSmallDisk(probe, 4096);
    if (status != 0)
        return QStringLiteral("mount -t tmpfs fails here (%1)").arg(status);
    unmount(probe);
    QDir().rmdir(probe);
    return {};
#else
    Q_UNUSED(folder);
    return QStringLiteral("Linux file systems only");
#endif
}

SmallDisk::SmallDisk(QString path, qint64 bytes)
    : path_(std::move(path))
{
    if (mountSmallDisk(path_, bytes) != 0)
        throw std::runtime_error("cannot mount a file system at " + path_.toStdString());
}

SmallDisk::~SmallDisk()
{
    unmount(path_);
}
