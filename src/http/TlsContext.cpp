#include "http/TlsContext.h"

#include <ace/SSL/SSL_Context.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace {
// OpenSSL asks for the key's pass phrase here; without a callback it would prompt on the terminal.
int passPhraseCallback(char* buffer, int size, int, void* userData) {
    const std::string* passPhrase = static_cast<const std::string*>(userData);
    if (!passPhrase || size <= 0) return 0;
    const size_t length = std::min(passPhrase->size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, passPhrase->data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}
}  // namespace

TlsContext::TlsContext(ACE_SSL_Context* context, std::unique_ptr<ACE_SSL_Context> owned)
    : context_(context), owned_(std::move(owned)) {}

TlsContext::~TlsContext() = default;

TlsContext& TlsContext::server() {
    static TlsContext server = [] {
        ACE_SSL_Context* context = ACE_SSL_Context::instance();
        context->set_mode(ACE_SSL_Context::SSLv23_server);
        enableSessionResumption(context->context());
        preferFastCiphers(context->context());
        return TlsContext(context, nullptr);
    }();
    return server;
}

// AES-128-GCM first, chosen by the server: as strong as a browser needs and the fastest to stream
// with the processors' AES instructions; the others stay for clients that want them.
void TlsContext::preferFastCiphers(SSL_CTX* context) {
    if (!context) return;
    SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// A browser's next connection resumes its session instead of a full handshake: TLS 1.3 tickets
// (sealed by keys that live with the context, nothing kept per client) and, for TLS 1.2 clients,
// tickets or a bounded cache of session ids.
void TlsContext::enableSessionResumption(SSL_CTX* context) {
    if (!context) return;
    static const unsigned char kSessionContext[] = "zunacast";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(context, kSessionCacheSize);
    SSL_CTX_set_timeout(context, kSessionSeconds);
    SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
}

std::unique_ptr<TlsContext> TlsContext::makeClient() {
    std::unique_ptr<ACE_SSL_Context> context(new ACE_SSL_Context);
    context->set_mode(ACE_SSL_Context::SSLv23_client);
    ACE_SSL_Context* raw = context.get();
    return std::unique_ptr<TlsContext>(new TlsContext(raw, std::move(context)));
}

// The certificate and the key go straight into the context, so that every call loads the files
// named now.
TlsContext::Result TlsContext::useCertificate(const std::string& certificateFile, const std::string& keyFile,
                                              const std::string& passPhrase) {
    SSL_CTX* ssl = context_->context();
    if (!ssl) return Result::kInvalidCertificate;
    ERR_clear_error();
    SSL_CTX_set_default_passwd_cb(ssl, passPhraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ssl, const_cast<std::string*>(&passPhrase));
    Result result = Result::kReady;
    if (SSL_CTX_use_certificate_chain_file(ssl, certificateFile.c_str()) != 1) {
        result = Result::kInvalidCertificate;
    } else if (SSL_CTX_use_PrivateKey_file(ssl, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(ssl) != 1) {
        result = Result::kInvalidKey;
    }
    // The pass phrase is needed only while the key is read.
    SSL_CTX_set_default_passwd_cb_userdata(ssl, nullptr);
    ERR_clear_error();
    return result;
}
