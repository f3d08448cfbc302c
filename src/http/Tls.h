#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

class ACE_SSL_Context;
struct ssl_ctx_st;
struct ssl_st;

// TLS of our own, over OpenSSL and ACE_SSL: every TLS call of the HTTP code goes through here (and
// the socket's through Socket.h).

// The set-up of a TLS context (ACE_SSL over OpenSSL), apart from any connector: the process-wide
// server context that accepted connections use, or a client context of its own for outgoing
// connections. Certificates and keys are PEM files.
class TlsContext {
public:
    enum class Result { kReady, kInvalidCertificate, kInvalidKey };

    // The process-wide context in server mode.
    static TlsContext& server();
    // A new context in client mode, owned by the caller.
    static std::unique_ptr<TlsContext> makeClient();

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Loads the certificate (with any chain in the same file) and its private key, which must
    // match; `passPhrase` unlocks an encrypted key and is handed to OpenSSL only while the key is
    // read (never asked for on the terminal). Loading again replaces what an earlier call loaded.
    Result useCertificate(const std::string& certificateFile, const std::string& keyFile,
                          const std::string& passPhrase);

    // The context for ACE's TLS streams.
    ACE_SSL_Context* context() const { return context_; }

    // Sessions kept for resumption on the server side.
    static constexpr long kSessionCacheSize = 4096;
    static constexpr long kSessionSeconds = 3600;

private:
    TlsContext(ACE_SSL_Context* context, std::unique_ptr<ACE_SSL_Context> owned);
    static void enableSessionResumption(ssl_ctx_st* context);
    static void preferFastCiphers(ssl_ctx_st* context);

    ACE_SSL_Context* const context_;
    std::unique_ptr<ACE_SSL_Context> owned_;  // null for the process-wide context
};

// TLS over one connected socket (the descriptor is not owned): the server side of an accepted
// connection, driven without waiting by the connector's I/O loop and its workers, or the client
// side of an outgoing request, which blocks within the socket's own time-outs.
class TlsChannel {
public:
    // What a call that does not wait needs before it can go on.
    enum class Step { kDone, kWantRead, kWantWrite, kFailed };

    // The server side over `handle`, from the process-wide server context; null when OpenSSL
    // cannot make a session.
    static std::unique_ptr<TlsChannel> accepting(int handle);
    // The client side over the connected, blocking `handle`: the handshake with `host`, its
    // certificate and name checked when `verifyPeer`. Null on failure, with the reason in `error`.
    static std::unique_ptr<TlsChannel> connecting(int handle, const std::string& host, bool verifyPeer,
                                                  std::string& error);

    ~TlsChannel();  // frees the session; the socket stays open
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    bool isHandshakeDone() const { return handshakeDone_; }
    // Takes the server's handshake as far as the bytes at hand allow. A handshake that failed once
    // is not tried again.
    Step continueHandshake();
    // Bytes read; 0 when the peer closed; -1 with `step` telling what to wait for (kFailed: an
    // error, errno set).
    ssize_t read(char* buffer, size_t length, Step& step);
    // Bytes written (all of them, or none with `step` set as for read). After kWantRead or
    // kWantWrite the same bytes must be offered again.
    ssize_t write(const char* buffer, size_t length, Step& step);
    // One try at the close notification.
    void shutdown();

private:
    explicit TlsChannel(ssl_st* ssl) : ssl_(ssl) {}
    Step stepOf(int result);

    ssl_st* ssl_;
    bool handshakeDone_ = false;
    bool handshakeFailed_ = false;
};
