// A Windows program for the batch-file test under Wine, built with the MinGW-w64 cross
// compiler. Two roles:
//   WineStandIn.exe hold FILE READY RELEASE
//     opens FILE without sharing its deletion, as a running executable is held, writes the
//     file READY, and keeps FILE open until the file RELEASE exists;
//   WineStandIn.exe
//     stands in for the new release: writes "started" into its working directory, holding
//     that directory and its own path, one a line, in UTF-8.
#include <windows.h>

#include <string>

namespace {

// The longest a holder waits for its release, so that a failed test leaves no process behind.
constexpr DWORD kLongestHoldMilliseconds = 120000;
constexpr DWORD kPollMilliseconds = 50;

std::string Utf8(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return ok;
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int Hold(const std::wstring& held, const std::wstring& ready, const std::wstring& release)
{
    const HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 2;
    if (!WriteWholeFile(ready, "held\n"))
        return 3;
    for (DWORD waited = 0; !Exists(release) && waited < kLongestHoldMilliseconds;
         waited += kPollMilliseconds)
        Sleep(kPollMilliseconds);
    CloseHandle(file);
    return 0;
}

int LeaveStartMark()
{
    wchar_t folder[MAX_PATH * 4];
    wchar_t self[MAX_PATH * 4];
    const DWORD folderLength = GetCurrentDirectoryW(MAX_PATH * 4, folder);
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    if (folderLength == 0 || selfLength == 0)
        return 4;
    const std::string mark = Utf8(std::wstring(folder, folderLength)) + "\n" +
                             Utf8(std::wstring(self, selfLength)) + "\n";
    return WriteWholeFile(L"started", mark) ? 0 : 5;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 5 && std::wstring(argv[1]) == L"hold")
        return Hold(argv[2], argv[3], argv[4]);
    if (argc == 1)
        return LeaveStartMark();
    return 1;
}
