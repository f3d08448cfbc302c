#pragma once

#include <memory>
#include <string>

class ACE_SSL_Context;
struct ssl_ctx_st;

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
