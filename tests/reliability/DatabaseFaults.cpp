#include "DatabaseFaults.h"

#include <QFile>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// The database header: the write version, and the change counter that tells every connection
// to read the header again.
constexpr qint64 kWriteVersionOffset = 18;
constexpr char kWritableVersion = 1;
constexpr char kUnwritableVersion = 3;
constexpr qint64 kChangeCounterOffset = 24;

QString savedCopyOf(const QString& path)
{
    return path + QStringLiteral(".saved");
}

void fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

// Sets or clears the immutable attribute; when it cannot, errno tells why.
bool setImmutable(const QString& path, bool immutable)
{
#ifdef Q_OS_LINUX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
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

void setWriteVersion(const QString& path, char version)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        fail("cannot open " + path);
    file.seek(kChangeCounterOffset);
    quint32 counter = 0;
    file.read(reinterpret_cast<char*>(&counter), sizeof counter);
    counter = qToBigEndian(qFromBigEndian(counter) + 1);
    file.seek(kChangeCounterOffset);
    file.write(reinterpret_cast<const char*>(&counter), sizeof counter);
    file.seek(kWriteVersionOffset);
    if (file.write(&version, 1) != 1)
        fail("cannot write the header of " + path);
}

void remove(const QString& path)
{
    QFile::remove(savedCopyOf(path));
    if (!QFile::copy(path, savedCopyOf(path)) || !QFile::remove(path))
        fail("cannot remove " + path);
}

void restore(const QString& path)
{
    if (!QFile::copy(savedCopyOf(path), path))
        fail("cannot restore " + path);
    QFile::remove(savedCopyOf(path));
}

} // namespace

QString faultName(DatabaseFaultKind kind)
{
    switch (kind) {
    case DatabaseFaultKind::Removed:
        return QStringLiteral("removed");
    case DatabaseFaultKind::WriteProtected:
        return QStringLiteral("write-protected");
    case DatabaseFaultKind::MarkedReadOnly:
        return QStringLiteral("marked read-only");
    case DatabaseFaultKind::Locked:
        break;
    }
    return QStringLiteral("locked");
}

DatabaseFault::DatabaseFault(DatabaseFaultKind kind, QString path)
    : kind_(kind)
    , path_(std::move(path))
{
}

DatabaseFault::~DatabaseFault()
{
    // A test that failed half-way must not leave an undeletable file behind; a restore that
    // fails here has nobody left to tell.
    try {
        lift();
    } catch (const std::exception&) {
    }
}

QString DatabaseFault::unavailableBecause(DatabaseFaultKind kind, const QString& folder)
{
    if (kind != DatabaseFaultKind::WriteProtected)
        return {};
    const QString probe = folder + QStringLiteral("/immutable-probe");
    QFile(probe).open(QIODevice::WriteOnly);
    QString why;
    if (!setImmutable(probe, true))
        why = QStringLiteral("the immutable attribute cannot be set here: %1")
                  .arg(QString::fromLocal8Bit(std::strerror(errno)));
    setImmutable(probe, false);
    QFile::remove(probe);
    return why;
}

void DatabaseFault::inject()
{
    switch (kind_) {
    case DatabaseFaultKind::Removed:
        remove(path_);
        break;
    case DatabaseFaultKind::WriteProtected:
        if (!setImmutable(path_, true))
            fail("cannot write-protect " + path_);
        break;
    case DatabaseFaultKind::MarkedReadOnly:
        setWriteVersion(path_, kUnwritableVersion);
        break;
    case DatabaseFaultKind::Locked:
        lock_ = std::make_unique<LockHolder>(path_);
        break;
    }
    injected_ = true;
}

void DatabaseFault::lift()
{
    if (!injected_)
        return;
    injected_ = false;
    switch (kind_) {
    case DatabaseFaultKind::Removed:
        restore(path_);
        break;
    case DatabaseFaultKind::WriteProtected:
        setImmutable(path_, false);
        break;
    case DatabaseFaultKind::MarkedReadOnly:
        setWriteVersion(path_, kWritableVersion);
        break;
    case DatabaseFaultKind::Locked:
        lock_.reset();
        break;
    }
}
