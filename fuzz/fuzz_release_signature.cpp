// Two readings of every input.
//
// Any bytes as the signature file served beside a release, and as its trusted comment: the
// parser either accepts them or refuses them with the reason of a refused release, and never
// fails otherwise.
//
// The same bytes as a list of edits to a valid pair of a release and its signature, made here
// with a key of the run's own: to the release's bytes, to the signature file, or to its trusted
// comment. The valid pair is accepted; once an edit changes what the pair says (the bytes, the
// signatures, the trusted comment), the pair is refused. A verifier that accepted everything,
// or took a signature for the wrong bytes, breaks this property.
#include "Property.h"
#include "signin/ReleaseSignature.h"

#include <QBuffer>
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sodium.h>

namespace {

// A public key of the fuzz run's own; the seed signature in corpus/release_signature is made
// with its secret half, so inputs near it reach the checks behind the key id.
const QList<ReleaseKey>& trustedKeys()
{
    static const QList<ReleaseKey> keys = {ReleaseKey::fromBase64(
        QStringLiteral("RWT2n0dQr0lCyK47roP/8KbEWKI21vo8nX46xc6iBE8Oxb8lM0DjYpJl"))};
    return keys;
}

void parseSignatureFile(const QByteArray& bytes)
{
    try {
        const ReleaseSignature signature(bytes, trustedKeys());
        signature.signedRelease();
    } catch (const ReleaseRejected&) {
    }
}

void parseTrustedComment(const QByteArray& bytes)
{
    try {
        SignedRelease::fromTrustedComment(bytes);
    } catch (const ReleaseRejected&) {
    }
}

const QByteArray kUntrustedCommentPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray kTrustedCommentPrefix = QByteArrayLiteral("trusted comment: ");
constexpr qsizetype kReleaseBytes = 300;

const unsigned char* bytesOf(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

// What a signature file says, as its lines decode; the untrusted comment says nothing but
// must be there.
struct SignatureMeaning {
    QByteArray signatureLine; // algorithm, key id and the signature of the release's hash
    QByteArray trustedComment;
    QByteArray globalSignature;
    bool operator==(const SignatureMeaning&) const = default;
};

QByteArray decodeBase64(const QByteArray& text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

// The file's four lines as a signature file has them: a CR before a line feed and empty lines
// at the end do not count. An empty meaning for anything else.
SignatureMeaning meaningOf(const QByteArray& file)
{
    QList<QByteArray> lines = file.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() != 4 || !lines[0].startsWith(kUntrustedCommentPrefix) ||
        !lines[2].startsWith(kTrustedCommentPrefix))
        return {};
    return {decodeBase64(lines[1]), lines[2].mid(kTrustedCommentPrefix.size()),
            decodeBase64(lines[3])};
}

// A release, its signature file and the key that signed it, made once per run.
struct ValidPair {
    QList<ReleaseKey> keys;
    QByteArray release;
    QByteArray comment;
    QByteArray signatureFile;
    SignatureMeaning meaning;
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

    ValidPair()
    {
        if (sodium_init() < 0)
            failProperty("the cryptography library starts");
        unsigned char seed[crypto_sign_SEEDBYTES] = {};
        for (std::size_t i = 0; i < sizeof seed; ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
        const QByteArray keyId = QByteArrayLiteral("fuzzkey!");
        keys = {ReleaseKey{keyId,
                           QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey)}};
        for (qsizetype i = 0; i < kReleaseBytes; ++i)
            release += char(i * 31 + 5);
        comment = "zem19 platform=fuzz-x86_64 release=2 size=" + QByteArray::number(kReleaseBytes);

        QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
        crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), std::size_t(hash.size()),
                           bytesOf(release), std::size_t(release.size()), nullptr, 0);
        const QByteArray signature = sign(hash);
        signatureFile = kUntrustedCommentPrefix + "a release of the fuzz run\n" +
                        ("ED" + keyId + signature).toBase64() + '\n' + kTrustedCommentPrefix +
                        comment + '\n' + sign(signature + comment).toBase64() + '\n';
        meaning = meaningOf(signatureFile);
    }

    QByteArray sign(const QByteArray& message) const
    {
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             bytesOf(message), static_cast<unsigned long long>(message.size()),
                             secretKey);
        return signature;
    }
};

const ValidPair& validPair()
{
    static const ValidPair pair;
    return pair;
}

// What an edit changes. An edit takes five input bytes: the part, how (flip, insert, remove),
// where (two bytes, modulo the length) and which byte.
enum class Part { Release, SignatureFile, TrustedComment };

void applyEdit(QByteArray& bytes, std::uint8_t how, std::uint16_t where, std::uint8_t value)
{
    const qsizetype at = where % (bytes.size() + 1);
    switch (how % 3) {
    case 0:
        if (at < bytes.size())
            bytes[at] = char(bytes[at] ^ (value == 0 ? 1 : value));
        break;
    case 1:
        bytes.insert(at, char(value));
        break;
    default:
        if (at < bytes.size())
            bytes.remove(at, 1);
        break;
    }
}

bool accepted(const QByteArray& release, const QByteArray& signatureFile,
              const QList<ReleaseKey>& keys)
{
    try {
        const ReleaseSignature signature(signatureFile, keys);
        signature.signedRelease();
        QByteArray bytes = release;
        QBuffer file(&bytes);
        file.open(QIODevice::ReadOnly);
        signature.verify(file);
        return true;
    } catch (const ReleaseRejected&) {
        return false;
    }
}

void checkEditedPair(const std::uint8_t* data, std::size_t size)
{
    const ValidPair& valid = validPair();
    QByteArray release = valid.release;
    QByteArray signatureFile = valid.signatureFile;
    QByteArray comment = valid.comment;
    constexpr std::size_t kEditBytes = 5;
    for (std::size_t i = 0; i + kEditBytes <= size; i += kEditBytes) {
        const auto part = static_cast<Part>(data[i] % 3);
        QByteArray& edited = part == Part::Release         ? release
                             : part == Part::SignatureFile ? signatureFile
                                                           : comment;
        applyEdit(edited, data[i + 1], std::uint16_t(data[i + 2] | data[i + 3] << 8), data[i + 4]);
        // The comment goes back into its line, the signatures staying as they were.
        QList<QByteArray> lines = signatureFile.split('\n');
        if (part == Part::TrustedComment && lines.size() > 2) {
            lines[2] = kTrustedCommentPrefix + comment;
            signatureFile = lines.join('\n');
        }
    }
    const bool sameMeaning = release == valid.release && meaningOf(signatureFile) == valid.meaning;
    const bool isAccepted = accepted(release, signatureFile, valid.keys);
    if (sameMeaning)
        expectTrue(isAccepted, "a pair that says what the signed pair says is accepted");
    else
        expectTrue(!isAccepted, "an edited release, signature or trusted comment is refused");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Any other exception escapes and ends the run as a finding.
    parseSignatureFile(bytes);
    parseTrustedComment(bytes);
    checkEditedPair(data, size);
    return 0;
}
