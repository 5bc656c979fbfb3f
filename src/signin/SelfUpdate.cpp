/*
 * Fetches a signed release and hands it to an update script. fetchRelease() loads the signature
 * first and lets its signed comment decide whether the release is acceptable; only then is the
 * release downloaded into a new folder and checked for size and signature. install() needs a
 * successful fetchRelease() before it, because the script is built from verified_, which is set in
 * the last step there. Failed updates are known from two files beside the program: one names a
 * release not to be installed again, the other is turned into a message by
 * TakeUpdateFailureNote().
 */
#include "SelfUpdate.h"

#include "platform/Download.h"
#include "platform/DownloadFolder.h"
#include "platform/Shell.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <limits>

namespace {

using Reason = ReleaseRejected::Reason;

const QString kDownloadFolder = QStringLiteral("tempZEM");
// The server keeps the Windows file name for every platform.
const QString kReleasePath = QStringLiteral("/zemprogs/ZEM 19.exe");
const QString kSignaturePath = kReleasePath + QStringLiteral(".minisig");
constexpr qint64 kMaxSignatureBytes = 16 * 1024;
// A note or a release number longer than this was not written by the update script.
constexpr qint64 kMaxNoteBytes = 16 * 1024;
// What of the log a note shows: its end, where the cause is.
constexpr qsizetype kShownLogCharacters = 800;

// The refusals; the update step shows its own notice for each, these texts are for whoever
// looks into a refusal.
const QString kNoUpdateServer =
    QStringLiteral("В этой сборке программы не задан сервер обновлений.");
const QString kWrongSize = QStringLiteral("Выпуск содержит %1 байт, а подписано %2.");
const QString kWrongPlatform =
    QStringLiteral("Выпуск сделан для платформы «%1», а программа работает на «%2».");
const QString kNotNewer = QStringLiteral("Выпуск %1 не новее работающего выпуска %2.");
const QString kRolledBack = QStringLiteral(
    "Выпуск %1 уже не запустился на этом рабочем месте и был заменён прежним; снова он не "
    "устанавливается.");
const QString kScriptNotWritten = QStringLiteral("Сценарий обновления «%1» не записывается: %2");

// The note of an update that was taken back, shown at the next start.
const QString kFailedStart =
    QStringLiteral("Новая версия программы (выпуск %1) не запустилась: она завершилась с кодом %2. "
                   "Восстановлена и запущена прежняя версия.\r"
                   "Сообщите администратору. Последние сообщения новой версии:\r%3");
const QString kFailedInstall = QStringLiteral(
    "Новую версию программы (выпуск %1) не удалось поставить на место прежней. Прежняя "
    "версия сохранена и запущена.\rСообщите администратору. Сообщения установки:\r%2");
const QString kFailedUpdate =
    QStringLiteral("Последнее обновление программы не удалось, запущена прежняя версия.\r"
                   "Сообщите администратору:\r%1");
const QString kNoMessages = QStringLiteral("(сообщений нет)");

QString userAgent()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// The first bytes of a small file beside the program; empty when there is none.
QByteArray smallFile(const QString& path)
{
    QFile file(path);
    // A file that exists but cannot be opened also reads as empty, so callers cannot tell the two
    // apart.
    return file.open(QIODevice::ReadOnly) ? file.read(kMaxNoteBytes) : QByteArray();
}

// The end of a log, as lines of a message box.
QString logEnd(const QByteArray& log)
{
    // Decoded before it is shortened, so that the cut counts characters and does not split the
    // UTF-8 bytes of one. A text of 1000 characters becomes "…" and its last 800.
    QString text = QString::fromUtf8(log).trimmed();
    if (text.size() > kShownLogCharacters)
        text = QStringLiteral("…") + text.right(kShownLogCharacters);
    text.replace(u'\n', u'\r');
    return text.isEmpty() ? kNoMessages : text;
}

WriteFailure writeFailureOf(QFileDevice::FileError error)
{
    switch (error) {
    case QFileDevice::PermissionsError:
        return WriteFailure::ReadOnly;
    case QFileDevice::ResourceError:
        return WriteFailure::Full;
    default:
        return WriteFailure::Other;
    }
}

} // namespace

// With the default settings, 10,000,000 bytes at 4096 a second take 2441 whole seconds and 1664
// bytes more, which add 406 ms; with the 30 seconds for connecting that makes 2471.406 seconds. A
// release of 100,000,000 bytes would need 24,414 seconds and gets the longest time, 5400.
std::chrono::milliseconds UpdateSettings::releaseDeadline(qint64 size) const
{
    using std::chrono::milliseconds;
    // Also keeps a rate of zero out of the division below.
    if (minimumBytesPerSecond <= 0 || size < 0)
        return longestDownload;
    const qint64 wholeSeconds = size / minimumBytesPerSecond;
    const qint64 longestSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(longestDownload).count();
    // Returning here bounds wholeSeconds, so the multiplication by 1000 below cannot overflow for
    // a huge signed size.
    if (wholeSeconds >= longestSeconds)
        return longestDownload;
    const milliseconds transfer(wholeSeconds * 1000 +
                                (size % minimumBytesPerSecond) * 1000 / minimumBytesPerSecond);
    // Still needed after the test above: a transfer of 5390 seconds passes it, but with 30 more
    // would exceed 5400.
    return std::min(longestDownload, signatureDeadline + transfer);
}

UpdateSettings UpdateSettings::compiledIn()
{
    UpdateSettings settings;
    settings.host = QStringLiteral(ZEM_UPDATE_HOST);
    for (const QString& key :
         {QStringLiteral(ZEM_UPDATE_KEY_ACTIVE), QStringLiteral(ZEM_UPDATE_KEY_BACKUP)}) {
        // An empty key is left out, as fromBase64() would throw on it; a malformed one does make
        // compiledIn() throw.
        if (!key.isEmpty())
            settings.trustedKeys << ReleaseKey::fromBase64(key);
    }
    settings.platform = QStringLiteral(ZEM_UPDATE_PLATFORM);
    settings.runningRelease = ZEM_RELEASE_SEQUENCE;
    settings.signatureDeadline = std::chrono::seconds(ZEM_UPDATE_SIGNATURE_SECONDS);
    settings.minimumBytesPerSecond = ZEM_UPDATE_MINIMUM_RATE;
    settings.longestDownload = std::chrono::minutes(ZEM_UPDATE_LONGEST_MINUTES);
    return settings;
}

SelfUpdate::SelfUpdate(QString programFolder, UpdateSettings settings, qint64 runningPid)
    : programFolder_(std::move(programFolder))
    , settings_(std::move(settings))
    , runningPid_(runningPid != 0 ? runningPid : QCoreApplication::applicationPid())
{
}

void SelfUpdate::fetchRelease()
{
    if (settings_.host.isEmpty())
        throw DownloadError(DownloadError::Reason::Unreachable, kNoUpdateServer);

    QBuffer signatureFile;
    signatureFile.open(QIODevice::WriteOnly);
    DownloadInto({serverUrl(kSignaturePath),
                  userAgent(),
                  kMaxSignatureBytes,
                  QDeadlineTimer(settings_.signatureDeadline),
                  {}},
                 signatureFile);
    const ReleaseSignature signature(signatureFile.data(), settings_.trustedKeys);
    const SignedRelease release = signature.signedRelease();
    checkAcceptable(release);

    // The file is written and then read for its check through one descriptor, in a folder
    // nobody else may enter: what was checked is what the update script finds.
    DownloadFolder folder(programFolder_ + u'/' + kDownloadFolder);
    // Declared after `folder`, so the file is closed before the folder object is destroyed.
    const std::unique_ptr<QIODevice> file =
        folder.createFile(ThisPlatformUpdateScript().programFile);
    DownloadRequest request{serverUrl(kReleasePath),
                            userAgent(),
                            release.size,
                            QDeadlineTimer(settings_.releaseDeadline(release.size)),
                            {}};
    // An empty std::function throws when called, so the request gets a handler only when one was
    // set.
    if (onProgress_)
        request.onProgress = [this, size = release.size](qint64 received) {
            onProgress_(received, size);
        };
    DownloadInto(request, *file);
    const qint64 size = file->size();
    // Compared before verify(), so that a cut-off download is reported as WrongSize, not as
    // ForgedBody, and need not be hashed.
    if (size != release.size)
        throw ReleaseRejected(Reason::WrongSize, kWrongSize.arg(size).arg(release.size));
    // verify() throws before the assignment, so a refused release does not get into verified_.
    verified_ = {runningPid_, release.release, signature.verify(*file)};
}

void SelfUpdate::install()
{
    const UpdateScript script = ThisPlatformUpdateScript(verified_);
    const QString path = programFolder_ + u'/' + script.scriptFile;
    QFile file(path);
    // The flush belongs to the test: writes are buffered, and a full disk may show only when they
    // reach the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(script.text) != script.text.size() || !file.flush())
        throw InputOutputError(
            WriteFailureText(writeFailureOf(file.error()), programFolder_,
                             kScriptNotWritten.arg(script.scriptFile, file.errorString())));
    file.close();
    StartHiddenScript(path, programFolder_);
}

QUrl SelfUpdate::serverUrl(const QString& path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // The host may carry a port, which setAuthority() splits off and setHost() would not.
    url.setAuthority(settings_.host);
    url.setPath(path);
    return url;
}

void SelfUpdate::checkAcceptable(const SignedRelease& release) const
{
    if (release.platform != settings_.platform)
        throw ReleaseRejected(Reason::WrongPlatform,
                              kWrongPlatform.arg(release.platform, settings_.platform));
    // When release 42 runs, 42 and 41 are refused and 43 passes.
    if (release.release <= settings_.runningRelease)
        throw ReleaseRejected(Reason::NotNewer,
                              kNotNewer.arg(release.release).arg(settings_.runningRelease));
    bool isNumber = false;
    const quint64 rolledBack =
        smallFile(programFolder_ + u'/' + kRolledBackReleaseFile).trimmed().toULongLong(&isNumber);
    // A missing or unreadable number blocks nothing. Only the very release that was taken back is
    // refused: after 43 failed, 44 is still accepted.
    if (isNumber && rolledBack == release.release)
        throw ReleaseRejected(Reason::RolledBack, kRolledBack.arg(release.release));
}

QString TakeUpdateFailureNote(const QString& programFolder)
{
    const QString path = programFolder + u'/' + kUpdateFailureNoteFile;
    if (!QFileInfo::exists(path))
        return {};
    const QByteArray note = smallFile(path);
    // Removed before it is parsed, so that even a note of unknown form is shown only once.
    QFile::remove(path);
    // The first line says what happened, the rest is the log: "failed-start 43 1" means that
    // release 43 ended with code 1.
    const qsizetype lineEnd = note.indexOf('\n');
    const QList<QByteArray> head = note.left(lineEnd < 0 ? note.size() : lineEnd).split(' ');
    const QString log = logEnd(lineEnd < 0 ? QByteArray() : note.mid(lineEnd + 1));
    const auto isNumber = [](const QByteArray& text) {
        return !text.isEmpty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // value() gives an empty array when the line has no second word, where an index would be out
    // of range.
    const QString release = QString::fromLatin1(head.value(1));
    // The arguments go in with one arg() call, which does not replace a "%1" that occurs in the
    // log itself.
    if (head.size() == 3 && head[0] == "failed-start" && isNumber(head[1]) && isNumber(head[2]))
        return kFailedStart.arg(release, QString::fromLatin1(head[2]), log);
    if (head.size() == 2 && head[0] == "failed-install" && isNumber(head[1]))
        return kFailedInstall.arg(release, log);
    // Any other first line, such as one with a negative exit code, is shown as part of the whole
    // note.
    return kFailedUpdate.arg(logEnd(note));
}
