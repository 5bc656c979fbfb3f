#pragma once

#include "signin/ReleaseSignature.h"
#include "signin/UpdateScript.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>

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
    // Signature and release together must have arrived by then.
    std::chrono::milliseconds deadline = std::chrono::minutes(5);

    // The values the build was configured with.
    static UpdateSettings compiledIn();
};

// The update the server demands: fetches the signed release into the download folder
// "tempZEM" beside the program, then hands it to the update script, which installs it once
// the program has ended.
class SelfUpdate {
public:
    SelfUpdate(QString programFolder, UpdateSettings settings);

    // Downloads the signature, then the release, and verifies it. Throws DownloadError or
    // ReleaseRejected when there is no acceptable release, InputOutputError when the download
    // folder or file cannot be written.
    void fetchRelease();

    // Writes the update script beside the program and starts it hidden in the program's
    // folder. Throws InputOutputError when the script cannot be written, Error when it cannot
    // be started.
    void install();

private:
    QUrl serverUrl(const QString& path) const;
    void checkAcceptable(const SignedRelease& release) const;

    QString programFolder_;
    UpdateSettings settings_;
    UpdateScript script_;
};
