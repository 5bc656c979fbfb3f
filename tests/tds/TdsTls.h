#pragma once

#include <QByteArray>
#include <memory>

struct ssl_ctx_st;
struct ssl_st;

// The server's side of TLS as SQL Server runs it: the handshake carried inside PRELOGIN
// packets, then records straight on the connection. Memory buffers stand between OpenSSL and
// the socket, so that the session decides what is wrapped and what goes out as it is.
class TdsTls {
public:
    // A certificate the server makes for itself at start-up, for 127.0.0.1, valid for a day;
    // null when OpenSSL cannot make one.
    class Context {
    public:
        static std::shared_ptr<Context> selfSigned();
        ~Context();
        ssl_ctx_st* get() const { return context_; }
        // The certificate in PEM, as a client's list of trusted certificates holds it.
        QByteArray certificatePem() const { return certificatePem_; }

    private:
        Context(ssl_ctx_st* context, QByteArray certificatePem)
            : context_(context)
            , certificatePem_(std::move(certificatePem))
        {
        }
        ssl_ctx_st* context_;
        QByteArray certificatePem_;
    };

    explicit TdsTls(std::shared_ptr<Context> context);
    ~TdsTls();
    TdsTls(const TdsTls&) = delete;
    TdsTls& operator=(const TdsTls&) = delete;

    // Takes the client's handshake bytes and gives the server's answer to them; throws
    // tds::ProtocolError when the handshake fails.
    QByteArray handshake(const QByteArray& fromClient);
    bool established() const { return established_; }

    // Records from the connection in, what they carry out.
    QByteArray decrypt(const QByteArray& records);
    // Plain bytes in, records for the connection out.
    QByteArray encrypt(const QByteArray& plain);

private:
    QByteArray drainOutput();

    std::shared_ptr<Context> context_;
    ssl_st* ssl_ = nullptr;
    bool established_ = false;
};
