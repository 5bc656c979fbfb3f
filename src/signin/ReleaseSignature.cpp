#include "ReleaseSignature.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <sodium.h>

namespace {

using Reason = ReleaseRejected::Reason;

const QByteArray kKeyAlgorithm = QByteArrayLiteral("Ed");
const QByteArray kPrehashedAlgorithm = QByteArrayLiteral("ED");
const QByteArray kLegacyAlgorithm = QByteArrayLiteral("Ed");
const QByteArray kUntrustedCommentPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray kTrustedCommentPrefix = QByteArrayLiteral("trusted comment: ");
constexpr qsizetype kAlgorithmBytes = 2;
constexpr qsizetype kKeyIdBytes = 8;
constexpr qsizetype kKeyBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr qsizetype kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;
constexpr qsizetype kSignatureFileLines = 4;
constexpr qint64 kReadChunkBytes = 64 * 1024;

void initialiseSodium()
{
    if (sodium_init() < 0)
        throw Error(QStringLiteral("The cryptography library cannot be initialised."));
}

QByteArray decodeBase64(const QByteArray& text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

ReleaseRejected malformed(const QString& what)
{
    return {Reason::MalformedSignature, QStringLiteral("The signature file %1.").arg(what)};
}

// The four lines of a signature file; a CR before a line feed and empty lines at the end are
// tolerated.
QList<QByteArray> signatureLines(const QByteArray& file)
{
    QList<QByteArray> lines = file.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() != kSignatureFileLines)
        throw malformed(
            QStringLiteral("has %1 lines, not %2").arg(lines.size()).arg(kSignatureFileLines));
    if (!lines[0].startsWith(kUntrustedCommentPrefix))
        throw malformed(QStringLiteral("does not begin with an untrusted comment"));
    if (!lines[2].startsWith(kTrustedCommentPrefix))
        throw malformed(QStringLiteral("has no trusted comment"));
    return lines;
}

bool signatureHolds(const QByteArray& signature, const QByteArray& message, const QByteArray& key)
{
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

QByteArray blake2b512Of(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InputOutputError(QStringLiteral("Cannot read \"%1\": %2")
                                   .arg(QDir::toNativeSeparators(path), file.errorString()));
    crypto_generichash_state state;
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash_init(&state, nullptr, 0, static_cast<size_t>(hash.size()));
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kReadChunkBytes);
        if (chunk.isEmpty())
            throw InputOutputError(QStringLiteral("Cannot read \"%1\": %2")
                                       .arg(QDir::toNativeSeparators(path), file.errorString()));
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  static_cast<unsigned long long>(chunk.size()));
    }
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()),
                             static_cast<size_t>(hash.size()));
    return hash;
}

} // namespace

ReleaseKey ReleaseKey::fromBase64(const QString& text)
{
    const QByteArray bytes = decodeBase64(text.toLatin1());
    if (bytes.size() != kKeyBytes || !bytes.startsWith(kKeyAlgorithm))
        throw Error(QStringLiteral("\"%1\" is not a minisign public key.").arg(text));
    return {bytes.mid(kAlgorithmBytes, kKeyIdBytes), bytes.mid(kAlgorithmBytes + kKeyIdBytes)};
}

SignedRelease SignedRelease::fromTrustedComment(const QByteArray& comment)
{
    static const QRegularExpression format(QStringLiteral(
        R"(\Azem19 platform=([0-9a-z_.-]+) release=([1-9][0-9]*) size=([1-9][0-9]*)\z)"));
    const QRegularExpressionMatch match = format.match(QString::fromUtf8(comment));
    bool releaseFits = false;
    bool sizeFits = false;
    SignedRelease release;
    if (match.hasMatch()) {
        release.platform = match.captured(1);
        release.release = match.captured(2).toULongLong(&releaseFits);
        release.size = match.captured(3).toLongLong(&sizeFits);
    }
    if (!releaseFits || !sizeFits)
        throw ReleaseRejected(Reason::MalformedComment,
                              QStringLiteral("The trusted comment \"%1\" describes no release.")
                                  .arg(QString::fromUtf8(comment)));
    return release;
}

ReleaseSignature::ReleaseSignature(const QByteArray& signatureFile,
                                   const QList<ReleaseKey>& trustedKeys)
{
    initialiseSodium();
    const QList<QByteArray> lines = signatureLines(signatureFile);
    const QByteArray signatureLine = decodeBase64(lines[1]);
    globalSignature_ = decodeBase64(lines[3]);
    if (signatureLine.size() != kSignatureLineBytes || globalSignature_.size() != crypto_sign_BYTES)
        throw malformed(QStringLiteral("holds no Ed25519 signature"));
    const QByteArray algorithm = signatureLine.left(kAlgorithmBytes);
    if (algorithm == kLegacyAlgorithm)
        throw ReleaseRejected(Reason::LegacySignature,
                              QStringLiteral("The release is signed in the legacy format, "
                                             "not prehashed."));
    if (algorithm != kPrehashedAlgorithm)
        throw malformed(QStringLiteral("names the unknown algorithm \"%1\"")
                            .arg(QString::fromLatin1(algorithm.toHex())));
    const QByteArray keyId = signatureLine.mid(kAlgorithmBytes, kKeyIdBytes);
    const auto trusted = std::find_if(trustedKeys.begin(), trustedKeys.end(),
                                      [&](const ReleaseKey& key) { return key.keyId == keyId; });
    if (trusted == trustedKeys.end())
        throw ReleaseRejected(Reason::UnknownKey,
                              QStringLiteral("The release is signed by the unknown key %1.")
                                  .arg(QString::fromLatin1(keyId.toHex())));
    key_ = *trusted;
    signature_ = signatureLine.mid(kAlgorithmBytes + kKeyIdBytes);
    trustedComment_ = lines[2].mid(kTrustedCommentPrefix.size());
}

SignedRelease ReleaseSignature::signedRelease() const
{
    if (!signatureHolds(globalSignature_, signature_ + trustedComment_, key_.publicKey))
        throw ReleaseRejected(Reason::ForgedComment,
                              QStringLiteral("The trusted comment is not the signed one."));
    return SignedRelease::fromTrustedComment(trustedComment_);
}

void ReleaseSignature::verifyFile(const QString& path) const
{
    if (!signatureHolds(signature_, blake2b512Of(path), key_.publicKey))
        throw ReleaseRejected(Reason::ForgedBody,
                              QStringLiteral("The downloaded file is not the signed release."));
}
