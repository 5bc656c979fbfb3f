#pragma once

#include "data/Error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QIODevice;

// A downloaded release that is not installed; reason() tells why.
class ReleaseRejected : public Error {
    Q_GADGET

public:
    enum class Reason {
        MalformedSignature, // not a minisign signature file
        LegacySignature,    // signed over the whole file instead of its hash
        UnknownKey,         // signed by a key this build does not trust
        ForgedComment,      // the trusted comment is not the one that was signed
        MalformedComment,   // the trusted comment does not describe a release of ZEM 19
        WrongPlatform,      // a release for another platform
        NotNewer,           // a release not newer than the running one
        WrongSize,          // the file has not the signed size
        ForgedBody,         // the file is not the one that was signed
        RolledBack,         // a release that did not start here and was taken back
    };
    Q_ENUM(Reason)

    ReleaseRejected(Reason reason, QString message)
        : Error(std::move(message))
        , reason_(reason)
    {
    }
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// A minisign public key: the base64 line of its ".pub" file, which holds "Ed", the key id
// (8 bytes) and the Ed25519 public key (32 bytes).
struct ReleaseKey {
    QByteArray keyId;
    QByteArray publicKey;

    // Throws Error when `text` is not such a key.
    static ReleaseKey fromBase64(const QString& text);
};

// What the signer vouches for besides the bytes, in the signature's trusted comment, e.g.
// "zem19 platform=linux-x86_64 release=42 size=123456": the program, the platform the release
// runs on, its release sequence number and its size in bytes, in this order, one blank apart.
struct SignedRelease {
    QString platform;
    quint64 release = 0;
    qint64 size = 0;

    // Throws ReleaseRejected (MalformedComment) for any other text.
    static SignedRelease fromTrustedComment(const QByteArray& comment);
};

// A minisign signature file of a release, prehashed format ("ED"): the file's BLAKE2b-512 hash
// signed with Ed25519, and a global signature over that signature and the trusted comment.
class ReleaseSignature {
public:
    // Takes the trusted key that the signature names by its key id. Throws ReleaseRejected
    // when the file is malformed or legacy, or no trusted key has that id.
    ReleaseSignature(const QByteArray& signatureFile, const QList<ReleaseKey>& trustedKeys);

    // The trusted comment, once the global signature proves it signed. Throws ReleaseRejected.
    SignedRelease signedRelease() const;

    // Reads `file` from its start to its end. Returns the BLAKE2b-512 hash that the signature
    // covers, so that whoever installs the file can check it once more. Throws ReleaseRejected
    // (ForgedBody) unless the bytes are the ones signed, InputOutputError when they cannot be
    // read.
    QByteArray verify(QIODevice& file) const;

private:
    ReleaseKey key_;
    QByteArray signature_;
    QByteArray trustedComment_;
    QByteArray globalSignature_;
};
