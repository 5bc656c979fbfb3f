#pragma once

#include "signin/ReleaseSignature.h"
#include "signin/UpdateScript.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

// Where and how the update step looks for a newer release.
struct UpdateSettings {
    // The update server, "host" or "host:port"; plain HTTP.
    QString host;
    // The keys whose signatures are trusted: the active one and a backup.
    QList<ReleaseKey> trustedKeys;
    // The platform this build runs on, as the trusted comment of its releases names it.
    QString platform;
    // This build's release sequence number; only greater ones are installed.
    quint64 runningRelease = 0;
    // The signature, a few hundred bytes, must have arrived by then. The release gets as long
    // to connect and answer, and then as long as its signed size takes at the minimum rate.
    std::chrono::milliseconds signatureDeadline = std::chrono::seconds(30);
    qint64 minimumBytesPerSecond = 4096;
    // No release takes longer than this, however large.
    std::chrono::milliseconds longestDownload = std::chrono::minutes(90);

    // The time the release of `size` bytes is given.
    std::chrono::milliseconds releaseDeadline(qint64 size) const;

    // The values the build was configured with.
    static UpdateSettings compiledIn();
};

// The update the server demands: fetches the signed release into the download folder
// "tempZEM" beside the program, then hands it to the update script, which installs it once
// the program has ended.
class SelfUpdate {
public:
    // The update script waits for the process `runningPid`, this program unless told.
    SelfUpdate(QString programFolder, UpdateSettings settings, qint64 runningPid = 0);

    // Told, while the release downloads, how many of its signed bytes have arrived.
    void setProgressHandler(std::function<void(qint64 received, qint64 signedSize)> handler)
    {
        onProgress_ = std::move(handler);
    }

    // Downloads the signature, then the release into a download folder made anew, and
    // verifies it. Throws DownloadError or ReleaseRejected when there is no acceptable
    // release, InputOutputError when the download folder or file cannot be written.
    void fetchRelease();

    // Writes the update script for the verified release beside the program and starts it
    // hidden in the program's folder. Throws InputOutputError when the script cannot be
    // written, Error when it cannot be started.
    void install();

private:
    QUrl serverUrl(const QString& path) const;
    void checkAcceptable(const SignedRelease& release) const;

    QString programFolder_;
    UpdateSettings settings_;
    qint64 runningPid_;
    std::function<void(qint64, qint64)> onProgress_;
    ReleaseToInstall verified_;
};

// The note an update that was taken back left beside the program, as the clerk is shown it,
// or an empty text when there is none. The note is removed: it is shown once.
QString TakeUpdateFailureNote(const QString& programFolder);
