#include "http/Tls.h"

#include <ace/SSL/SSL_Context.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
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

// The client's own context, made once per process: the server's context is set up in server mode
// and is never touched by outgoing requests.
SSL_CTX* clientContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made) {
            SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
            SSL_CTX_set_default_verify_paths(made);
        }
        return made;
    }();
    return context;
}

std::string openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "the connection was closed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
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
        // An idle keep-alive connection gives its read and write buffers back.
        if (context->context()) SSL_CTX_set_mode(context->context(), SSL_MODE_RELEASE_BUFFERS);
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

std::unique_ptr<TlsChannel> TlsChannel::accepting(int handle) {
    SSL_CTX* context = TlsContext::server().context()->context();
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, handle);
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsChannel>(new TlsChannel(ssl));
}

std::unique_ptr<TlsChannel> TlsChannel::connecting(int handle, const std::string& host, bool verifyPeer,
                                                   std::string& error) {
    SSL_CTX* context = clientContext();
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (!ssl) {
        error = "no TLS context";
        return nullptr;
    }
    std::unique_ptr<TlsChannel> session(new TlsChannel(ssl));
    SSL_set_fd(ssl, handle);
    in_addr address;
    const bool isAddress = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    if (!isAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (verifyPeer) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
        const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1
                                     : X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), 0) == 1;
        if (!named) {
            error = "the host cannot be checked";
            return nullptr;
        }
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        const long verified = SSL_get_verify_result(ssl);
        error = verified != X509_V_OK ? X509_verify_cert_error_string(verified) : openSslError();
        return nullptr;
    }
    session->handshakeDone_ = true;
    return session;
}

TlsChannel::~TlsChannel() {
    if (ssl_) SSL_free(ssl_);
}

TlsChannel::Step TlsChannel::stepOf(int result) {
    const int error = SSL_get_error(ssl_, result);
    // The error queue is per thread; a stale entry would make later calls on this thread fail.
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_WANT_READ: errno = EAGAIN; return Step::kWantRead;
        case SSL_ERROR_WANT_WRITE: errno = EAGAIN; return Step::kWantWrite;
        case SSL_ERROR_SYSCALL: if (errno == 0) errno = ECONNRESET; return Step::kFailed;
        default: errno = ECONNRESET; return Step::kFailed;
    }
}

TlsChannel::Step TlsChannel::continueHandshake() {
    if (handshakeDone_) return Step::kDone;
    if (handshakeFailed_) return Step::kFailed;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        handshakeDone_ = true;
        return Step::kDone;
    }
    const Step step = stepOf(result);
    if (step == Step::kFailed) handshakeFailed_ = true;
    return step;
}

ssize_t TlsChannel::read(char* buffer, size_t length, Step& step) {
    step = Step::kDone;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(length, 1 << 30)));
    if (result > 0) return result;
    if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return 0;
    }
    const bool quietEnd = SSL_get_error(ssl_, result) == SSL_ERROR_SYSCALL && errno == 0;
    step = stepOf(result);
    if (quietEnd) {
        step = Step::kDone;
        return 0;  // the peer went away without a close notification
    }
    return -1;
}

ssize_t TlsChannel::write(const char* buffer, size_t length, Step& step) {
    step = Step::kDone;
    ERR_clear_error();
    const int result = SSL_write(ssl_, buffer, static_cast<int>(std::min<size_t>(length, 1 << 30)));
    if (result > 0) return result;
    step = stepOf(result);
    return -1;
}

void TlsChannel::shutdown() {
    if (!handshakeDone_) return;
    SSL_shutdown(ssl_);
    ERR_clear_error();
}
