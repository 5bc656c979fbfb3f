#include "DownloadFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr mode_t kPrivateFolderMode = S_IRWXU;
constexpr mode_t kPrivateFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;
// Deeper than any folder the program leaves; deeper ones are refused, not followed down.
constexpr int kDeepestFolder = 32;
// A folder that fills up again while it is emptied belongs to somebody busy in it.
constexpr int kEmptyingRounds = 3;

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

WriteFailure failureOf(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return WriteFailure::ReadOnly;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return WriteFailure::Full;
    default:
        return WriteFailure::Other;
    }
}

InputOutputError failureIn(const QString& folder, int error)
{
    return InputOutputError(WriteFailureText(failureOf(error), folder, systemText(error)));
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {
    }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

QList<QByteArray> entryNames(int folder)
{
    // fdopendir takes the descriptor over; the caller keeps its own.
    const int copy = ::dup(folder);
    DIR* entries = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!entries) {
        if (copy >= 0)
            ::close(copy);
        return {};
    }
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QByteArray(entry->d_name);
    }
    ::closedir(entries);
    return names;
}

// Removes the entry `name` of the open folder `parent`: a link or a file as it is, a folder
// with its content, never following a link, so that nothing outside the entry is touched.
// False with errno set when something stays.
bool removeEntry(int parent, const char* name, int depth)
{
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return true;
    const int unlinkError = errno;
    if (unlinkError != EISDIR && unlinkError != EPERM)
        return false;
    Descriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        errno = errno == ENOTDIR || errno == ELOOP ? unlinkError : errno;
        return false;
    }
    if (depth >= kDeepestFolder) {
        errno = ELOOP;
        return false;
    }
    for (int round = 0; round < kEmptyingRounds; ++round) {
        for (const QByteArray& entry : entryNames(folder.get())) {
            if (!removeEntry(folder.get(), entry.constData(), depth + 1))
                return false;
        }
        if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        if (errno != ENOTEMPTY && errno != EEXIST)
            return false;
    }
    return false;
}

bool ownedByOthers(int parent, const char* name)
{
    struct stat status {};
    return ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_uid != ::geteuid();
}

// A file reached through its descriptor only: whatever happens to its name, the bytes written
// are the bytes read back.
class DescriptorFile : public QIODevice {
public:
    DescriptorFile(int fd, QString folder)
        : fd_(fd)
        , folder_(std::move(folder))
    {
        QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    ~DescriptorFile() override
    {
        QIODevice::close();
        ::close(fd_);
    }

    bool isSequential() const override { return false; }

    qint64 size() const override
    {
        struct stat status {};
        return ::fstat(fd_, &status) == 0 ? qint64(status.st_size) : 0;
    }

    bool seek(qint64 position) override
    {
        if (::lseek(fd_, off_t(position), SEEK_SET) < 0) {
            setErrorString(systemText(errno));
            return false;
        }
        return QIODevice::seek(position);
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        ssize_t got = 0;
        do
            got = ::read(fd_, data, size_t(maxSize));
        while (got < 0 && errno == EINTR);
        if (got < 0)
            setErrorString(systemText(errno));
        return got;
    }

    qint64 writeData(const char* data, qint64 size) override
    {
        qint64 written = 0;
        while (written < size) {
            const ssize_t put = ::write(fd_, data + written, size_t(size - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                const int error = put < 0 ? errno : ENOSPC;
                setErrorString(WriteFailureText(failureOf(error), folder_, systemText(error)));
                return -1;
            }
            written += put;
        }
        return written;
    }

private:
    int fd_;
    QString folder_;
};

} // namespace

struct DownloadFolder::Handle {
    explicit Handle(int fd)
        : folder(fd)
    {
    }
    Descriptor folder;
};

DownloadFolder::DownloadFolder(QString path)
    : path_(std::move(path))
{
    const QFileInfo place(path_);
    const QString parentPath = place.absolutePath();
    const QByteArray name = QFile::encodeName(place.fileName());
    // The program's own folder is trusted as it is; only the download folder is made anew.
    const Descriptor parent(
        ::open(QFile::encodeName(parentPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0)
        throw failureIn(parentPath, errno);
    if (!removeEntry(parent.get(), name.constData(), 0)) {
        const int error = errno;
        // What stays is the program folder's fault when that cannot be written, else that of
        // whoever put something into the old folder that this user cannot remove.
        if (error == EROFS || ::faccessat(parent.get(), ".", W_OK, AT_EACCESS) != 0)
            throw failureIn(parentPath, error == EROFS ? EROFS : errno);
        if (ownedByOthers(parent.get(), name.constData()) || error == EACCES || error == EPERM ||
            error == ENOTEMPTY || error == EEXIST || error == ELOOP)
            throw InputOutputError(
                WriteFailureText(WriteFailure::Foreign, path_, systemText(error)));
        throw failureIn(path_, error);
    }
    if (::mkdirat(parent.get(), name.constData(), kPrivateFolderMode) != 0)
        throw failureIn(parentPath, errno);
    auto handle = std::make_unique<Handle>(
        ::openat(parent.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (handle->folder.get() < 0 || ::fstat(handle->folder.get(), &status) != 0)
        throw failureIn(path_, errno);
    // Only somebody who may write the program's folder could have put another one there.
    if (status.st_uid != ::geteuid() || (status.st_mode & kOthersBits) != 0)
        throw InputOutputError(WriteFailureText(WriteFailure::Foreign, path_,
                                                QStringLiteral("uid %1, mode %2")
                                                    .arg(status.st_uid)
                                                    .arg(status.st_mode & 07777, 0, 8)));
    handle_ = std::move(handle);
}

DownloadFolder::~DownloadFolder() = default;

std::unique_ptr<QIODevice> DownloadFolder::createFile(const QString& name)
{
    Descriptor file(::openat(handle_->folder.get(), QFile::encodeName(name).constData(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (file.get() < 0)
        throw failureIn(path_, errno);
    return std::make_unique<DescriptorFile>(file.release(), path_);
}
