#include "DownloadFolder.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <string>
#include <vector>

// sddl.h needs the declarations of windows.h before it.
#include <windows.h>

#include <sddl.h>

namespace {

// Deeper than any folder the program leaves; deeper ones are refused, not followed down.
constexpr int kDeepestFolder = 32;

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

WriteFailure failureOf(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return WriteFailure::ReadOnly;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return WriteFailure::Full;
    default:
        return WriteFailure::Other;
    }
}

InputOutputError failureIn(const QString& folder, DWORD error)
{
    return InputOutputError(
        WriteFailureText(failureOf(error), folder, qt_error_string(int(error))));
}

bool isAbsent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes what stands at `path`: a link (a junction, a symbolic link) as the link, a folder
// with its content, a file. False with the last error set when something stays.
bool removeEntry(const std::wstring& path, int depth)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isAbsent(GetLastError());
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return DeleteFileW(path.c_str()) != 0 || isAbsent(GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (depth >= kDeepestFolder) {
            SetLastError(ERROR_CANT_RESOLVE_FILENAME);
            return false;
        }
        WIN32_FIND_DATAW entry;
        const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                if (!removeEntry(path + L"\\" + name, depth + 1)) {
                    const DWORD error = GetLastError();
                    FindClose(find);
                    SetLastError(error);
                    return false;
                }
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
    }
    return RemoveDirectoryW(path.c_str()) != 0 || isAbsent(GetLastError());
}

// The SID of the user this program runs as, in its text form; empty when it cannot be read.
std::wstring currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::wstring sid;
    LPWSTR text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// A file reached through its handle only: the bytes written are the bytes read back.
class HandleFile : public QIODevice {
public:
    HandleFile(HANDLE file, QString folder)
        : file_(file)
        , folder_(std::move(folder))
    {
        QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    ~HandleFile() override
    {
        QIODevice::close();
        CloseHandle(file_);
    }

    bool isSequential() const override { return false; }

    qint64 size() const override
    {
        LARGE_INTEGER size{};
        return GetFileSizeEx(file_, &size) ? qint64(size.QuadPart) : 0;
    }

    bool seek(qint64 position) override
    {
        LARGE_INTEGER to{};
        to.QuadPart = position;
        if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) {
            setErrorString(qt_error_string(int(GetLastError())));
            return false;
        }
        return QIODevice::seek(position);
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        DWORD got = 0;
        const DWORD want = DWORD(std::min<qint64>(maxSize, MAXDWORD));
        if (!ReadFile(file_, data, want, &got, nullptr)) {
            setErrorString(qt_error_string(int(GetLastError())));
            return -1;
        }
        return got;
    }

    qint64 writeData(const char* data, qint64 size) override
    {
        qint64 written = 0;
        while (written < size) {
            DWORD put = 0;
            const DWORD want = DWORD(std::min<qint64>(size - written, MAXDWORD));
            if (!WriteFile(file_, data + written, want, &put, nullptr) || put == 0) {
                const DWORD error = put == 0 && GetLastError() == ERROR_SUCCESS
                                        ? DWORD(ERROR_DISK_FULL)
                                        : GetLastError();
                setErrorString(
                    WriteFailureText(failureOf(error), folder_, qt_error_string(int(error))));
                return -1;
            }
            written += put;
        }
        return written;
    }

private:
    HANDLE file_;
    QString folder_;
};

} // namespace

struct DownloadFolder::Handle {};

DownloadFolder::DownloadFolder(QString path)
    : path_(std::move(path))
{
    const QString parentPath = QFileInfo(path_).absolutePath();
    if (!removeEntry(native(path_), 0))
        throw failureIn(path_, GetLastError());
    // Only the user, the system and the administrators may enter it; nothing is inherited
    // from the program's folder, so that no other user can change the release in the time
    // between its check and the update script's copy.
    const std::wstring sid = currentUserSid();
    if (sid.empty())
        throw failureIn(parentPath, GetLastError());
    const std::wstring rules = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        throw failureIn(parentPath, GetLastError());
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    const bool made = CreateDirectoryW(native(path_).c_str(), &security) != 0;
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!made)
        throw failureIn(parentPath, error);
    const DWORD attributes = GetFileAttributesW(native(path_).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        throw InputOutputError(
            WriteFailureText(WriteFailure::Foreign, path_, qt_error_string(int(GetLastError()))));
    handle_ = std::make_unique<Handle>();
}

DownloadFolder::~DownloadFolder() = default;

std::unique_ptr<QIODevice> DownloadFolder::createFile(const QString& name)
{
    // CREATE_NEW fails on any name that exists, a link included.
    const HANDLE file =
        CreateFileW(native(path_ + u'/' + name).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw failureIn(path_, GetLastError());
    return std::make_unique<HandleFile>(file, path_);
}
