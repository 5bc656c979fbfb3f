#pragma once

#include "data/Error.h"

#include <QIODevice>
#include <QString>
#include <memory>

// The folder a download goes into, made anew for it and private to the user who runs the
// program, so that no other user can put, change or swap a file in it: whatever stood at its
// place is removed first, a link as a link, never followed, a folder with its content. A
// place that cannot be cleared is refused.
class DownloadFolder {
public:
    // Throws InputOutputError with the text for the clerk, naming the folder.
    explicit DownloadFolder(QString path);
    ~DownloadFolder();
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;

    const QString& path() const { return path_; }

    // The file `name` in the folder, created anew (never one that was there, never through a
    // link) and open for reading and writing. Its failures carry the text for the clerk.
    // Throws InputOutputError when it cannot be created.
    std::unique_ptr<QIODevice> createFile(const QString& name);

private:
    struct Handle;
    QString path_;
    std::unique_ptr<Handle> handle_;
};

// Why a folder or a file in it cannot be written, as the clerk is told.
enum class WriteFailure {
    ReadOnly, // no right to write, or a read-only disk
    Full,     // no room left on the disk, or the user's quota is spent
    Foreign,  // a folder that cannot be removed, as one left by another user
    Other,
};

// The text for the clerk: what failed in which folder, and what to do. `detail` is the
// system's own description, kept for the administrator.
QString WriteFailureText(WriteFailure failure, const QString& folder, const QString& detail);
