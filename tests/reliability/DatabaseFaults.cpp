#include "DatabaseFaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

// The database header: the write version, and the change counter that tells every connection
// to read the header again.
constexpr qint64 kWriteVersionOffset = 18;
constexpr char kWritableVersion = 1;
constexpr char kUnwritableVersion = 3;
constexpr qint64 kChangeCounterOffset = 24;

// The small disk: room for the test databases and their journals, little enough to fill in a
// moment. A disk larger than the largest one is not filled.
constexpr const char* kSmallDiskSize = "size=16m";
constexpr qint64 kLargestDiskToFill = 64LL << 20;
constexpr qint64 kFillChunk = 1 << 20;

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

QString fillerOf(const QString& path)
{
    return path + QStringLiteral(".filler");
}

QString lastSystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes a file beside the database until its disk has no byte left: whole chunks first, then
// ever smaller ones, down to the last byte that fits.
void fillDiskBeside(const QString& path)
{
#ifdef Q_OS_LINUX
    const int fd =
        ::open(QFile::encodeName(fillerOf(path)).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        fail("cannot create " + fillerOf(path) + ": " + lastSystemError());
    const QByteArray chunk(kFillChunk, 'z');
    for (qint64 size = kFillChunk; size > 0;) {
        if (::write(fd, chunk.constData(), size_t(size)) < 0) {
            if (errno != ENOSPC) {
                const QString why = lastSystemError();
                ::close(fd);
                fail("cannot fill the disk of " + path + ": " + why);
            }
            size /= 2;
        }
    }
    ::close(fd);
#else
    fail("cannot fill the disk of " + path + " here");
#endif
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
        return QStringLiteral("locked");
    case DatabaseFaultKind::DiskFull:
        break;
    }
    return QStringLiteral("disk full");
}

SmallDisk::SmallDisk()
{
#ifdef Q_OS_LINUX
    // The mount stays this process's own: it does not spread back to the machine's mounts.
    if (::unshare(CLONE_NEWNS) != 0) {
        whyNot_ = QStringLiteral("no mount namespace of its own: %1").arg(lastSystemError());
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        whyNot_ = QStringLiteral("the mounts cannot be made private: %1").arg(lastSystemError());
        return;
    }
    QTemporaryDir mountPoint;
    mountPoint.setAutoRemove(false);
    if (!mountPoint.isValid()) {
        whyNot_ = QStringLiteral("no folder to mount the small disk on");
        return;
    }
    if (::mount("zem-small-disk", QFile::encodeName(mountPoint.path()).constData(), "tmpfs",
                MS_NOSUID | MS_NODEV, kSmallDiskSize) != 0) {
        whyNot_ = QStringLiteral("a tmpfs cannot be mounted: %1").arg(lastSystemError());
        QDir().rmdir(mountPoint.path());
        return;
    }
    folder_ = mountPoint.path();
#else
    whyNot_ = QStringLiteral("a small disk is made on Linux only");
#endif
}

SmallDisk::~SmallDisk()
{
#ifdef Q_OS_LINUX
    if (!folder_.isEmpty() && ::umount(QFile::encodeName(folder_).constData()) == 0)
        QDir().rmdir(folder_);
#endif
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
    if (kind == DatabaseFaultKind::DiskFull) {
#ifdef Q_OS_LINUX
        struct statvfs disk = {};
        if (::statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
            return QStringLiteral("the disk of %1 cannot be measured: %2")
                .arg(folder, lastSystemError());
        const qint64 size = qint64(disk.f_blocks) * qint64(disk.f_frsize);
        if (size > kLargestDiskToFill)
            return QStringLiteral("%1 is on a disk of %2 MB, too large to fill in a test")
                .arg(folder)
                .arg(size >> 20);
        return {};
#else
        return QStringLiteral("a disk is filled on Linux only");
#endif
    }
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
    case DatabaseFaultKind::DiskFull:
        fillDiskBeside(path_);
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
    case DatabaseFaultKind::DiskFull:
        QFile::remove(fillerOf(path_));
        break;
    }
}
