// Any bytes as the signature file served beside a release, and as its trusted comment: the
// parser either accepts them or refuses them with the reason of a refused release, and never
// fails otherwise.
#include "signin/ReleaseSignature.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Any other exception escapes and ends the run as a finding.
    parseSignatureFile(bytes);
    parseTrustedComment(bytes);
    return 0;
}
