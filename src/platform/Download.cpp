/*
 * Fetches one URL over the network into a device and returns only when the transfer has ended,
 * throwing if it was refused or broke off. DownloadInto() sets up the request, and a Transfer runs
 * a local event loop in which the reply's signals check the headers and pass the bytes on. The
 * first failure is stored, stops the loop and is thrown after it, so no exception passes through
 * Qt's signal handling. Bytes written before a failure stay in the sink, so its content counts
 * only if the call returns normally.
 */
#include "Download.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTimer>
#include <exception>
#include <memory>

namespace {

using Reason = DownloadError::Reason;

constexpr int kHttpOk = 200;
constexpr int kFirstRedirectStatus = 300;
constexpr int kFirstErrorStatus = 400;

// The refusals; the update step shows its own notice for each, these texts are for whoever
// looks into a refusal.
const QString kTookTooLong = QStringLiteral("Загрузка не завершилась в отведённое время.");
const QString kInterrupted = QStringLiteral("Загрузка прервана: программа завершается.");
const QString kRedirects =
    QStringLiteral("Сервер перенаправляет запрос (%1) по адресу «%2»; перенаправления не "
                   "выполняются.");
const QString kStatus = QStringLiteral("Сервер ответил «%1» вместо «200 OK».");
const QString kEncoded =
    QStringLiteral("Сервер прислал ответ в кодировке «%1»; принимается только несжатый.");
const QString kAnnouncedTooLarge =
    QStringLiteral("Сервер объявил %1 байт, а допускается не больше %2.");
const QString kArrivesTooLarge = QStringLiteral("Приходит больше допустимых %1 байт.");
const QString kIncomplete = QStringLiteral("Пришло %1 из объявленных сервером %2 байт.");
const QString kBrokenOff = QStringLiteral("Связь с сервером прервалась: %1");
const QString kNoAnswer = QStringLiteral("Сервер не прислал ответа HTTP.");

// The system may name several proxies in order of preference; the first is taken and the others
// are not tried. An empty list means a direct connection.
QNetworkProxy systemProxyFor(const QUrl& url)
{
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
}

// One reply on its way into the sink. The first refusal ends the loop and is kept; the reply
// is aborted once the loop has returned, outside the reply's own signals.
class Transfer {
public:
    // The reply and the sink are held by reference and must outlive the transfer; the limit and
    // the callback are copied.
    Transfer(QNetworkReply& reply, QIODevice& sink, const DownloadRequest& request)
        : reply_(reply)
        , sink_(sink)
        , maxBytes_(request.maxBytes)
        , onProgress_(request.onProgress)
    {
    }

    void run(const QDeadlineTimer& deadline)
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout,
                         [this] { refuse(Reason::DeadlineExpired, kTookTooLong); });
        QObject::connect(&reply_, &QNetworkReply::metaDataChanged, [this] { checkHeaders(); });
        QObject::connect(&reply_, &QNetworkReply::readyRead, [this] { takeBytes(); });
        QObject::connect(&reply_, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A deadline that never expires reports -1 as its remaining time, which max() would turn
        // into 0 and so into an immediate timeout. One already past does start the timer at 0.
        if (!deadline.isForever())
            timer.start(std::max<qint64>(0, deadline.remainingTime()));
        loop_ = &loop;
        // A reply that has already finished will not emit finished() again, and the loop would
        // wait for it in vain. User input is held back until the loop ends.
        if (!reply_.isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        loop_ = nullptr;
        if (!reply_.isFinished()) {
            // Without a refusal, the loop returned because the program is told to end.
            refuse(Reason::Unreachable, kInterrupted);
            // failure_ is set by now, so the signals that abort() emits find nothing left to do.
            reply_.abort();
        }
        finish();
        // Thrown here rather than in a slot, because Qt does not support exceptions that leave a
        // slot through its signals.
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void refuse(Reason reason, const QString& message)
    {
        fail(std::make_exception_ptr(DownloadError(reason, message)));
    }

    void fail(std::exception_ptr failure)
    {
        // Later failures are often only consequences of the first, so they do not replace it.
        if (failure_)
            return;
        failure_ = std::move(failure);
        // finish() runs after the loop has ended, when loop_ is null and there is nothing to stop.
        if (loop_)
            loop_->quit();
    }

    void checkHeaders()
    {
        const QVariant status = reply_.attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Called from metaDataChanged and from each takeBytes(), but the checks run once, as soon
        // as a status is there.
        if (headersChecked_ || failure_ || !status.isValid())
            return;
        headersChecked_ = true;
        const int code = status.toInt();
        const QString answer = QStringLiteral("%1 %2").arg(code).arg(
            reply_.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        // Redirects come before the general test to get their own reason: 302 is refused as
        // Redirect, 404 and also 206 as HttpStatus.
        if (code >= kFirstRedirectStatus && code < kFirstErrorStatus)
            return refuse(
                Reason::Redirect,
                kRedirects.arg(answer, QString::fromLatin1(reply_.rawHeader("Location"))));
        if (code != kHttpOk)
            return refuse(Reason::HttpStatus, kStatus.arg(answer));
        const QByteArray encoding = reply_.rawHeader("Content-Encoding").trimmed().toLower();
        // A missing header means the same as "identity": the body comes as it is.
        if (!encoding.isEmpty() && encoding != "identity")
            return refuse(Reason::Compressed, kEncoded.arg(QString::fromLatin1(encoding)));
        const QVariant length = reply_.header(QNetworkRequest::ContentLengthHeader);
        // An announced excess is refused before any of the body is stored. A server need not
        // announce a length; takeBytes() counts in either case.
        if (length.isValid() && length.toLongLong() > maxBytes_)
            return refuse(Reason::TooLarge,
                          kAnnouncedTooLarge.arg(length.toLongLong()).arg(maxBytes_));
    }

    void takeBytes()
    {
        // Bytes may be reported before the headers were checked; checking first keeps the body of
        // an error page out of the sink.
        checkHeaders();
        if (failure_)
            return;
        const QByteArray bytes = reply_.readAll();
        // Tested before writing, so the sink never gets more than maxBytes_. With a limit of 100
        // and 90 received, a block of 20 is refused whole; a block of 10 still passes.
        if (received_ + bytes.size() > maxBytes_)
            return refuse(Reason::TooLarge, kArrivesTooLarge.arg(maxBytes_));
        // A short write is a failure of the sink, not of the download, hence the other exception
        // type.
        if (sink_.write(bytes) != bytes.size())
            return fail(std::make_exception_ptr(InputOutputError(sink_.errorString())));
        received_ += bytes.size();
        // finish() also calls this when nothing is left to read; progress is reported only for new
        // bytes.
        if (onProgress_ && !bytes.isEmpty())
            onProgress_(received_);
    }

    void finish()
    {
        // Takes what arrived together with the end of the reply, and checks headers no signal has
        // led to yet.
        takeBytes();
        if (failure_)
            return;
        const QVariant length = reply_.header(QNetworkRequest::ContentLengthHeader);
        // Comes before the general error so that a connection cut after 400 of 1000 bytes is
        // reported with both numbers.
        if (length.isValid() && received_ < length.toLongLong())
            return refuse(Reason::Incomplete, kIncomplete.arg(received_).arg(length.toLongLong()));
        // Qt also reports a status such as 404 as an error, but takeBytes() has refused that
        // already with its own reason.
        if (reply_.error() != QNetworkReply::NoError)
            return refuse(Reason::Unreachable, kBrokenOff.arg(reply_.errorString()));
        // A reply can end without an error and without an HTTP status, as one for a file: URL
        // does.
        if (!headersChecked_)
            refuse(Reason::Unreachable, kNoAnswer);
    }

    QNetworkReply& reply_;
    QIODevice& sink_;
    const qint64 maxBytes_;
    const std::function<void(qint64)> onProgress_;
    qint64 received_ = 0;
    bool headersChecked_ = false;
    // Holds either exception type and rethrows it unchanged.
    std::exception_ptr failure_;
    QEventLoop* loop_ = nullptr;
};

} // namespace

void DownloadInto(const DownloadRequest& request, QIODevice& sink)
{
    QNetworkAccessManager manager;
    manager.setProxy(systemProxyFor(request.url));
    // Leaves a redirect unfollowed, so that its status reaches checkHeaders().
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest httpRequest(request.url);
    httpRequest.setHeader(QNetworkRequest::UserAgentHeader, request.userAgent);
    // Asked for nothing else, Qt would invite gzip and unpack it out of sight.
    httpRequest.setRawHeader("Accept-Encoding", "identity");
    // Declared after the manager, which is the reply's parent, so the reply is deleted first and
    // not a second time by the manager.
    const std::unique_ptr<QNetworkReply> reply(manager.get(httpRequest));
    Transfer(*reply, sink, request).run(request.deadline);
}
