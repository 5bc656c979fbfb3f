#include "SelfUpdate.h"

#include "platform/Download.h"
#include "platform/Shell.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

using Reason = ReleaseRejected::Reason;

const QString kDownloadFolder = QStringLiteral("tempZEM");
// The server keeps the Windows file name for every platform.
const QString kReleasePath = QStringLiteral("/zemprogs/ZEM 19.exe");
const QString kSignaturePath = kReleasePath + QStringLiteral(".minisig");
constexpr qint64 kMaxSignatureBytes = 16 * 1024;

QString userAgent()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

} // namespace

UpdateSettings UpdateSettings::compiledIn()
{
    UpdateSettings settings;
    settings.host = QStringLiteral(ZEM_UPDATE_HOST);
    for (const QString& key :
         {QStringLiteral(ZEM_UPDATE_KEY_ACTIVE), QStringLiteral(ZEM_UPDATE_KEY_BACKUP)}) {
        if (!key.isEmpty())
            settings.trustedKeys << ReleaseKey::fromBase64(key);
    }
    settings.platform = QStringLiteral(ZEM_UPDATE_PLATFORM);
    settings.runningRelease = ZEM_RELEASE_SEQUENCE;
    return settings;
}

SelfUpdate::SelfUpdate(QString programFolder, UpdateSettings settings)
    : programFolder_(std::move(programFolder))
    , settings_(std::move(settings))
    , script_(ThisPlatformUpdateScript(QCoreApplication::applicationPid()))
{
}

void SelfUpdate::fetchRelease()
{
    if (settings_.host.isEmpty())
        throw DownloadError(DownloadError::Reason::Unreachable,
                            QStringLiteral("This build knows no update server."));
    const QDeadlineTimer deadline(settings_.deadline);
    const QString folder = programFolder_ + u'/' + kDownloadFolder;
    QDir().mkpath(folder);

    QBuffer signatureFile;
    signatureFile.open(QIODevice::WriteOnly);
    DownloadInto({serverUrl(kSignaturePath), userAgent(), kMaxSignatureBytes, deadline},
                 signatureFile);
    const ReleaseSignature signature(signatureFile.data(), settings_.trustedKeys);
    const SignedRelease release = signature.signedRelease();
    checkAcceptable(release);

    const QString program = folder + u'/' + script_.programFile;
    DownloadFile({serverUrl(kReleasePath), userAgent(), release.size, deadline}, program);
    const qint64 size = QFileInfo(program).size();
    if (size != release.size)
        throw ReleaseRejected(Reason::WrongSize,
                              QStringLiteral("The release has %1 bytes, %2 were signed.")
                                  .arg(size)
                                  .arg(release.size));
    signature.verifyFile(program);
}

void SelfUpdate::install()
{
    const QString path = programFolder_ + u'/' + script_.scriptFile;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(script_.text) != script_.text.size() || !file.flush())
        throw InputOutputError(QStringLiteral("Cannot write \"%1\": %2")
                                   .arg(QDir::toNativeSeparators(path), file.errorString()));
    file.close();
    StartHiddenScript(path, programFolder_);
}

QUrl SelfUpdate::serverUrl(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setAuthority(settings_.host);
    url.setPath(path);
    return url;
}

void SelfUpdate::checkAcceptable(const SignedRelease& release) const
{
    if (release.platform != settings_.platform)
        throw ReleaseRejected(Reason::WrongPlatform,
                              QStringLiteral("The release is for %1, this program runs on %2.")
                                  .arg(release.platform, settings_.platform));
    if (release.release <= settings_.runningRelease)
        throw ReleaseRejected(Reason::NotNewer,
                              QStringLiteral("Release %1 is not newer than the running %2.")
                                  .arg(release.release)
                                  .arg(settings_.runningRelease));
}
