#include "TdsTls.h"

#include "TdsWire.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr long kOneDaySeconds = 24 * 60 * 60;

QString lastOpenSslError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

std::shared_ptr<TdsTls::Context> TdsTls::Context::selfSigned()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    bool ok = key && certificate && context;
    if (ok) {
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -kOneDaySeconds);
        X509_gmtime_adj(X509_getm_notAfter(certificate), kOneDaySeconds);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        // A client that checks the name checks an address against the certificate's
        // alternative names, not its common name.
        X509V3_CTX names;
        X509V3_set_ctx_nodb(&names);
        X509V3_set_ctx(&names, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* address =
            X509V3_EXT_conf_nid(nullptr, &names, NID_subject_alt_name, "IP:127.0.0.1");
        ok = address && X509_add_ext(certificate, address, -1) == 1;
        X509_EXTENSION_free(address);
        ok = ok && X509_sign(certificate, key, EVP_sha256()) > 0 &&
             SSL_CTX_use_certificate(context, certificate) == 1 &&
             SSL_CTX_use_PrivateKey(context, key) == 1;
        // TLS 1.2 at most, as SQL Server speaks it inside the pre-login: in TLS 1.3 the client
        // would have the last word of the handshake, which it sends only with its login.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        // A session ticket would follow the handshake when the client has stopped wrapping
        // what it reads: none is sent.
        SSL_CTX_set_num_tickets(context, 0);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    }
    QByteArray pem;
    if (ok) {
        BIO* out = BIO_new(BIO_s_mem());
        ok = out && PEM_write_bio_X509(out, certificate) == 1;
        char* bytes = nullptr;
        const long size = ok ? BIO_get_mem_data(out, &bytes) : 0;
        pem = QByteArray(bytes, int(size));
        BIO_free(out);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::shared_ptr<Context>(new Context(context, std::move(pem)));
}

TdsTls::Context::~Context()
{
    SSL_CTX_free(context_);
}

TdsTls::TdsTls(std::shared_ptr<Context> context)
    : context_(std::move(context))
    , ssl_(SSL_new(context_->get()))
{
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
}

TdsTls::~TdsTls()
{
    SSL_free(ssl_);
}

QByteArray TdsTls::handshake(const QByteArray& fromClient)
{
    BIO_write(SSL_get_rbio(ssl_), fromClient.constData(), int(fromClient.size()));
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        established_ = true;
    } else {
        const int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            throw tds::ProtocolError(QStringLiteral("the TLS handshake failed: %1")
                                         .arg(lastOpenSslError())
                                         .toStdString());
    }
    return drainOutput();
}

QByteArray TdsTls::decrypt(const QByteArray& records)
{
    BIO_write(SSL_get_rbio(ssl_), records.constData(), int(records.size()));
    QByteArray plain;
    char buffer[16384];
    for (;;) {
        const int n = SSL_read(ssl_, buffer, int(sizeof buffer));
        if (n > 0) {
            plain.append(buffer, n);
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ)
            break;
        throw tds::ProtocolError(QStringLiteral("a TLS record cannot be read: %1")
                                     .arg(lastOpenSslError())
                                     .toStdString());
    }
    return plain;
}

QByteArray TdsTls::encrypt(const QByteArray& plain)
{
    if (!plain.isEmpty() && SSL_write(ssl_, plain.constData(), int(plain.size())) <= 0)
        throw tds::ProtocolError("a TLS record cannot be written");
    return drainOutput();
}

QByteArray TdsTls::drainOutput()
{
    QByteArray out;
    BIO* wbio = SSL_get_wbio(ssl_);
    char buffer[16384];
    for (int n; (n = BIO_read(wbio, buffer, int(sizeof buffer))) > 0;)
        out.append(buffer, n);
    return out;
}
