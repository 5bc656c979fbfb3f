#pragma once

#include "data/Error.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

class QIODevice;

// A download that was refused or did not complete; reason() tells why.
class DownloadError : public Error {
    Q_GADGET

public:
    enum class Reason {
        Unreachable,     // no connection, or the connection broke off without an answer
        HttpStatus,      // an answer other than 200 OK
        Redirect,        // the server sent us elsewhere; redirects are never followed
        Compressed,      // a content encoding other than identity
        TooLarge,        // more bytes than allowed, announced or arriving
        Incomplete,      // fewer bytes than the server announced
        DeadlineExpired, // not done in time
    };
    Q_ENUM(Reason)

    DownloadError(Reason reason, QString message)
        : Error(std::move(message))
        , reason_(reason)
    {
    }
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// One plain HTTP GET.
struct DownloadRequest {
    QUrl url;
    // Sent as the User-Agent header.
    QString userAgent;
    // The body may have this many bytes at most; one more and the download stops, refused.
    qint64 maxBytes = 0;
    // The download must be over by then.
    QDeadlineTimer deadline;
    // Told the bytes received so far each time more have arrived; may be empty.
    std::function<void(qint64 received)> onProgress;
};

// Streams the body of a 200 answer into `sink` as it arrives, through the system's proxy
// settings. Blocks the caller: an event loop of its own runs meanwhile, handling no user
// input. Throws DownloadError when the answer is refused or incomplete, InputOutputError with
// the sink's error text when the sink does not take the bytes.
void DownloadInto(const DownloadRequest& request, QIODevice& sink);
