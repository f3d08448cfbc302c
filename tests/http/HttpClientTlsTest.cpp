// The HTTP client over TLS against a small peer on loopback, with certificates made for the test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>

#include "ServerFixture.h"
#include "config/ConfigManager.h"
#include "http/HttpClientRequest.h"
#include "http/HttpClientResponse.h"
#include "support/TestCertificate.h"

namespace {

// Accepts one connection on a free loopback port, reads the request (head and Content-Length body)
// and answers it with `reply`, or stays silent until the client leaves. Over TLS when given a
// certificate and key.
class LoopbackPeer {
public:
    // The listener and the optional TLS context are set up first, and the serving thread is
    // started last, so serve() sees every member already set.
    explicit LoopbackPeer(std::string reply, bool silent = false, const std::string& certificate = "",
                          const std::string& key = "")
        : reply_(std::move(reply)), silent_(silent) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so sin_port is 0 and bind picks a free port, which getsockname then
        // reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Without a certificate the peer speaks plain TCP: context_ stays null and serve() skips
        // the handshake.
        if (!certificate.empty()) {
            context_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(context_, certificate.c_str());
            SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);
        }
        // serve() runs on its own thread, so the constructor returns at once and the test can
        // connect while the peer waits.
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackPeer() {
        // Joining before closing listener_ keeps serve() from polling or accepting on a closed
        // descriptor.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        if (context_) SSL_CTX_free(context_);
    }

    uint16_t port() const { return static_cast<uint16_t>(port_); }
    // What the client sent; waits for the exchange to end.
    const std::string& received() {
        // The join blocks until serve() returns, which makes received_ complete and safe to read
        // from this thread.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void serve() {
        pollfd wait{listener_, POLLIN, 0};
        // Waits up to 10000 ms for one connection; if none comes, serve() returns without
        // accepting and received_ stays empty.
        if (::poll(&wait, 1, 10000) != 1) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        // Each read waits at most 10 s, so a client that neither sends nor closes cannot keep this
        // thread, or the destructor's join, waiting forever.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = nullptr;
        if (context_) {
            ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            // A handshake the client abandons, for example when it rejects the certificate, ends
            // the exchange before anything is read.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        // One read path for both modes: SSL_read over TLS, recv otherwise.
        auto receive = [&](char* buffer, int length) {
            return ssl ? SSL_read(ssl, buffer, length) : static_cast<int>(::recv(fd, buffer, length, 0));
        };
        char buffer[4096];
        for (;;) {
            // The head ends at the blank line, and the body length comes from the first
            // "Content-Length: " spelled exactly so (16 characters), or is 0. With the blank line
            // found at 40 and a length of 9, the loop stops once 53 bytes are in.
            const size_t end = received_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t lengthAt = received_.find("Content-Length: ");
                const size_t body = lengthAt == std::string::npos ? 0 : std::atoi(received_.c_str() + lengthAt + 16);
                if (received_.size() >= end + 4 + body) break;
            }
            const int got = receive(buffer, sizeof buffer);
            // Zero or less means a close, an error or the 10 s time-out, and whatever arrived is
            // kept.
            if (got <= 0) break;
            received_.append(buffer, static_cast<size_t>(got));
        }
        // A silent peer reads until the client gives up and closes, so the client gets no answer
        // at all. Otherwise the reply is written once; on plain TCP MSG_NOSIGNAL keeps a client
        // that already left from raising SIGPIPE here.
        if (silent_) {
            while (receive(buffer, sizeof buffer) > 0) {
            }
        } else if (ssl) {
            // SSL_shutdown after the write sends the TLS close, which tells the client where kOk's
            // body ends.
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            SSL_shutdown(ssl);
        } else {
            ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        if (ssl) SSL_free(ssl);
        ::close(fd);
    }

    std::string reply_;
    bool silent_;
    int listener_ = -1;
    int port_ = 0;
    SSL_CTX* context_ = nullptr;
    std::string received_;
    std::thread thread_;
};

// The reply has no Content-Length, so the body "hello" ends where the peer closes the connection.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";

// A CA, a certificate for "localhost" signed by it and a self-signed one, made once per process;
// SSL_CERT_FILE names the CA before the client makes its TLS context.
struct Certificates {
    // The CA signs only the localhost certificate; the self certificate signs itself, so only
    // localhost chains to the CA that SSL_CERT_FILE names, with any earlier value overwritten.
    Certificates() {
        const CertificateFiles authority = {file("ca.pem"), file("ca.key")};
        const CertificateSubject localhost = {"localhost", "localhost", ""};
        // ok is true only if all three are made, and && stops at the first failure.
        ok = makeSelfSignedCertificate(authority, {"TestCA", "", ""}) &&
             makeSignedCertificate({file("localhost.pem"), file("localhost.key")}, localhost, authority) &&
             makeSelfSignedCertificate({file("self.pem"), file("self.key")}, localhost);
        ::setenv("SSL_CERT_FILE", authority.certificate.c_str(), 1);
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    TempDir dir;
    bool ok = false;
};

const Certificates& certificates() {
    // A function-local static, so it is made on the first call only and is shared by every test,
    // along with its TempDir, until the process ends.
    static Certificates made;
    return made;
}

class HttpClientTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificates().ok) << "openssl could not make the test certificates";
        LogManager::createInstance();
        LogManager::instance()->addListener(&log_);
    }
    void TearDown() override {
        LogManager::instance()->removeListener(&log_);
        LogManager::destroyInstance();
        ConfigManager::destroyInstance();
    }

    // The peer lives only inside fetch(), and its destructor joins the serving thread before the
    // result is returned.
    bool fetch(const std::string& host, const std::string& certificate, HttpClientResponse& response) {
        // certificate is a base name, "localhost" or "self", for a .pem and .key pair.
        LoopbackPeer peer(kOk, false, certificates().file(certificate + ".pem"), certificates().file(certificate + ".key"));
        HttpClientRequest request(host, "/", peer.port());
        request.setSecure(true);
        return request.execute(response);
    }

    LogRecorder log_;
};

TEST_F(HttpClientTls, VerifiesThePeerAgainstTheTrustedCertificates) {
    HttpClientResponse trusted;
    ASSERT_TRUE(fetch("localhost", "localhost", trusted));
    EXPECT_EQ(trusted.getStatusCode(), 200);
    EXPECT_EQ(trusted.getBody(), "hello");

    HttpClientResponse untrusted;
    // The self-signed certificate does not chain to the trusted CA, so verification fails.
    EXPECT_FALSE(fetch("localhost", "self", untrusted));
    HttpClientResponse wrongName;
    EXPECT_FALSE(fetch("127.0.0.1", "localhost", wrongName));
    // Only the refused connection is logged: two fetches went to localhost, but the successful one
    // adds no line, so the count is 1.
    EXPECT_EQ(log_.count("HttpClientRequest", "TLS connection to localhost:"), 1) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(log_.count("HttpClientRequest", "TLS connection to 127.0.0.1:"), 1);

    // With httpClient.sslVerifyPeer set to false in a ConfigManager made only here, the same
    // self-signed peer is accepted.
    ConfigManager::createInstance();
    ConfigManager::instance()->setBool("httpClient.sslVerifyPeer", false);
    HttpClientResponse unchecked;
    EXPECT_TRUE(fetch("localhost", "self", unchecked));
    EXPECT_EQ(unchecked.getBody(), "hello");
}

// The client's TLS context is its own: the server's, set up in server mode, keeps working whether
// the client made its context before or after the server's first TLS start.
class ClientBesideTlsServer : public ServerFixture {
protected:
    // True only when execute() succeeds against a TLS peer holding the CA-signed localhost
    // certificate and the body is "hello".
    bool clientFetches() {
        LoopbackPeer peer(kOk, false, certificates().file("localhost.pem"), certificates().file("localhost.key"));
        HttpClientRequest request("localhost", "/", peer.port());
        request.setSecure(true);
        HttpClientResponse response;
        return request.execute(response) && response.getBody() == "hello";
    }
};

// The client fetches before the server first starts TLS, the server answers, the client fetches
// again and the server answers once more, so each side is checked after the other has used TLS.
TEST_F(ClientBesideTlsServer, BothSidesKeepWorking) {
    ASSERT_TRUE(certificates().ok);
    EXPECT_TRUE(clientFetches());  // before the server's first TLS start

    writeUsers(userXml(kAliceGuid, "alice", "secret"));
    SiteXml root;
    root.name = "root";
    root.root = "www";
    writeSites({root});
    writeHomeFile("www/index.html", "served");
    Settings settings;
    // The server uses the same CA-signed localhost certificate as the client's peer.
    settings.sslEnabled = true;
    settings.sslCertificateFile = certificates().file("localhost.pem");
    settings.sslCertificateKeyFile = certificates().file("localhost.key");
    startServer(settings);
    const std::string get = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n" + basicAuthorization("alice", "secret") + "\r\n";
    EXPECT_EQ(tlsExchange(port_, get).body, "served");
    EXPECT_TRUE(clientFetches());
    EXPECT_EQ(tlsExchange(port_, get).body, "served");
}

}  // namespace
