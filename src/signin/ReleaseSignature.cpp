/*
 * Checks a minisign signature in stages. The ReleaseSignature constructor takes the four-line file
 * apart, decodes its two base64 lines and picks the key that the key id names, but proves nothing
 * yet. signedRelease() checks the global signature and only then parses the trusted comment;
 * verify() hashes the release and checks the other signature over that hash. Neither calls the
 * other, so a caller needs both to know that comment and file are signed.
 */
#include "ReleaseSignature.h"

#include <QIODevice>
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
// With 32-byte keys and 64-byte signatures these lengths are 2 + 8 + 32 = 42 and 2 + 8 + 64 = 74
// bytes.
constexpr qsizetype kKeyBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr qsizetype kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;
constexpr qsizetype kSignatureFileLines = 4;
constexpr qint64 kReadChunkBytes = 64 * 1024;

// The refusals; the update step shows its own notice for each, these texts are for whoever
// looks into a refusal.
const QString kNoSodium =
    QStringLiteral("Библиотека шифрования не запускается; подпись обновления проверить нельзя.");
const QString kMalformed = QStringLiteral("Файл подписи обновления %1.");
const QString kLineCount = QStringLiteral("содержит %1 строк вместо %2");
const QString kNoUntrustedComment = QStringLiteral("не начинается с недоверенного комментария");
const QString kNoTrustedComment = QStringLiteral("не содержит доверенного комментария");
const QString kNoEd25519 = QStringLiteral("не содержит подписи Ed25519");
const QString kUnknownAlgorithm = QStringLiteral("называет неизвестный алгоритм «%1»");
const QString kNotAKey = QStringLiteral("«%1» не является открытым ключом minisign.");
const QString kNoRelease =
    QStringLiteral("Доверенный комментарий «%1» не описывает выпуск программы.");
const QString kLegacy =
    QStringLiteral("Обновление подписано в старом формате (по всему файлу, а не по его хешу).");
const QString kUnknownKey = QStringLiteral("Обновление подписано неизвестным ключом %1.");
const QString kForgedComment =
    QStringLiteral("Доверенный комментарий подписи не тот, что был подписан.");
const QString kForgedBody = QStringLiteral("Загруженный файл не совпадает с подписанным выпуском.");
const QString kUnreadable = QStringLiteral("Загруженный файл не читается: %1");

void initialiseSodium()
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure and every constructor may call this.
    if (sodium_init() < 0)
        throw Error(kNoSodium);
}

// Bad base64 gives an empty array instead of a partly decoded one, so the callers' length checks
// refuse it together with text of the wrong length.
QByteArray decodeBase64(const QByteArray& text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

ReleaseRejected malformed(const QString& what)
{
    return {Reason::MalformedSignature, kMalformed.arg(what)};
}

// The four lines of a signature file; a CR before a line feed and empty lines at the end are
// tolerated.
QList<QByteArray> signatureLines(const QByteArray& file)
{
    QList<QByteArray> lines = file.split('\n');
    // The CRs go first: a last line holding only "\r" thus becomes empty and is dropped by the
    // next loop.
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // The count must be settled before lines are reached by index, here and in the constructor.
    if (lines.size() != kSignatureFileLines)
        throw malformed(kLineCount.arg(lines.size()).arg(kSignatureFileLines));
    // Only the prefix is checked: no signature covers this comment, and the rest of it is not
    // used.
    if (!lines[0].startsWith(kUntrustedCommentPrefix))
        throw malformed(kNoUntrustedComment);
    if (!lines[2].startsWith(kTrustedCommentPrefix))
        throw malformed(kNoTrustedComment);
    return lines;
}

// The libsodium call takes no length for the signature or the key, so they must already have 64
// and 32 bytes; the constructor checks the signatures, and ReleaseKey::fromBase64() the key.
bool signatureHolds(const QByteArray& signature, const QByteArray& message, const QByteArray& key)
{
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// Reads the whole file from its start, through the one descriptor the download wrote.
QByteArray blake2b512Of(QIODevice& file)
{
    if (!file.seek(0))
        throw InputOutputError(kUnreadable.arg(file.errorString()));
    crypto_generichash_state state;
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    // The output length is a parameter of BLAKE2b itself: 64 bytes and no key give the hash that
    // was signed, and a shorter length would give a different hash, not a prefix of it.
    crypto_generichash_init(&state, nullptr, 0, static_cast<size_t>(hash.size()));
    QByteArray chunk(kReadChunkBytes, Qt::Uninitialized);
    for (;;) {
        // A read may return less than a full chunk, so only the `got` bytes are hashed; the rest
        // of the buffer is stale or uninitialised.
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0)
            throw InputOutputError(kUnreadable.arg(file.errorString()));
        if (got == 0)
            break;
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  static_cast<unsigned long long>(got));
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
        throw Error(kNotAKey.arg(text));
    return {bytes.mid(kAlgorithmBytes, kKeyIdBytes), bytes.mid(kAlgorithmBytes + kKeyIdBytes)};
}

SignedRelease SignedRelease::fromTrustedComment(const QByteArray& comment)
{
    // \A and \z tie the pattern to the whole comment, and unlike $, \z does not let a final line
    // feed pass. Numbers start with 1 to 9, so zero and leading zeros do not match.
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
    // Both flags stay false without a match. They also catch numbers that match but overflow:
    // "size=99999999999999999999" has only digits, yet does not fit qint64.
    if (!releaseFits || !sizeFits)
        throw ReleaseRejected(Reason::MalformedComment, kNoRelease.arg(QString::fromUtf8(comment)));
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
        throw malformed(kNoEd25519);
    const QByteArray algorithm = signatureLine.left(kAlgorithmBytes);
    // A legacy file is well formed, so it gets a reason of its own before the other algorithms are
    // refused as malformed.
    if (algorithm == kLegacyAlgorithm)
        throw ReleaseRejected(Reason::LegacySignature, kLegacy);
    if (algorithm != kPrehashedAlgorithm)
        throw malformed(kUnknownAlgorithm.arg(QString::fromLatin1(algorithm.toHex())));
    const QByteArray keyId = signatureLine.mid(kAlgorithmBytes, kKeyIdBytes);
    // The key id only selects a key; whether that key made the signature is decided in
    // signedRelease() and verify().
    const auto trusted = std::find_if(trustedKeys.begin(), trustedKeys.end(),
                                      [&](const ReleaseKey& key) { return key.keyId == keyId; });
    if (trusted == trustedKeys.end())
        throw ReleaseRejected(Reason::UnknownKey,
                              kUnknownKey.arg(QString::fromLatin1(keyId.toHex())));
    key_ = *trusted;
    signature_ = signatureLine.mid(kAlgorithmBytes + kKeyIdBytes);
    // The global signature covers the comment without its prefix, so the prefix must not be kept.
    trustedComment_ = lines[2].mid(kTrustedCommentPrefix.size());
}

SignedRelease ReleaseSignature::signedRelease() const
{
    // The signed message is the 64 signature bytes followed by the comment, which ties the comment
    // to this one release: a comment copied from another signature file fails here.
    if (!signatureHolds(globalSignature_, signature_ + trustedComment_, key_.publicKey))
        throw ReleaseRejected(Reason::ForgedComment, kForgedComment);
    return SignedRelease::fromTrustedComment(trustedComment_);
}

QByteArray ReleaseSignature::verify(QIODevice& file) const
{
    QByteArray hash = blake2b512Of(file);
    if (!signatureHolds(signature_, hash, key_.publicKey))
        throw ReleaseRejected(Reason::ForgedBody, kForgedBody);
    return hash;
}
