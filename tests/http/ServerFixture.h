#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/LogManager.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

// What a loopback client got back: the status, the headers (names lower-cased, in order) and the
// body, read until the server closed the connection.
struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that (lower-case) name, or "" when there is none.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// Opens a loopback connection to `port`, from `sourceAddress` (another 127.x.y.z address stands
// for another client). Returns the socket, or -1.
int connectTo(int port, const std::string& sourceAddress = "127.0.0.1");
// The length of the first whole reply at the start of `raw` (its head, and its body as its
// "Content-Length" or chunks delimit it; none for an answer to HEAD), or npos while incomplete or
// when only the end of the connection can tell.
size_t completeReplyLength(const std::string& raw, bool headOnly = false);
// Reads one reply from `fd`: until it is whole or the server closes (bounded by a receive time-out).
std::string readReply(int fd, bool headOnly = false);
// `request` with "Connection: close" added to its head unless it names a "Connection" itself.
std::string withConnectionClose(const std::string& request);
// Sends `request` whole on a new connection, asking the server to close it after the answer unless
// the request says otherwise, and reads until the server closes (bounded by a receive time-out).
// Chunked bodies are decoded.
HttpReply exchange(int port, const std::string& request, const std::string& sourceAddress = "127.0.0.1");
HttpReply parseReply(const std::string& raw);
// A TLS session kept between connections, as a browser keeps it.
struct TlsSession {
    TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession();
    int maxVersion = 0;                        // highest TLS version offered (0: the library's)
    struct ssl_ctx_st* context = nullptr;      // the client's, kept like the session
    struct ssl_session_st* session = nullptr;  // from the last connection
    bool lastResumed = false;                  // whether the last connection resumed it
};
// The same over TLS, without checking the server's certificate. With `session`, the connection
// offers the session kept there and keeps the one it ends with.
HttpReply tlsExchange(int port, const std::string& request, TlsSession* session = nullptr,
                      const std::string& sourceAddress = "127.0.0.1");

std::string basicAuthorization(const std::string& user, const std::string& password);
// Logs on through a form site's "/auth/" address (site path empty), as a browser posts the form.
HttpReply formLogOn(int port, const std::string& user, const std::string& password,
                    const std::string& sourceAddress = "127.0.0.1");
// The "Cookie:" header line (with its line end) that sends back the session a reply set; "" without one.
std::string sessionCookie(const HttpReply& reply);

// A users.xml <user> element; `extra` holds further child elements (limits, flags).
std::string userXml(const std::string& guid, const std::string& name, const std::string& password,
                    const std::string& extra = "");
// A sites.xml <site> element.
struct SiteXml {
    std::string name;
    std::string path;
    std::string root;
    std::string authType = "basic";
    std::string authRealm = "Test Realm";
    std::string authForm;
    bool anonymousAccess = false;
    std::string anonymousUserGuid;
    std::string accessLog;    // pattern; empty: no access log
    std::string permissions;  // <permission> elements; empty: everyone allowed
    std::string toXml() const;
};

// A real server in a temporary home: the test writes users.xml, sites.xml, site.xml and files,
// then startServer runs the core's start-up and starts the HTTP server on a free loopback port.
class ServerFixture : public ::testing::Test {
protected:
    struct Settings {
        int maxSessions = 10;
        int sessionTimeout = 45000;
        int maxWorkers = 4;
        int clientTimeout = 5000;
        std::string serverHost;
        std::string serverAddress = "127.0.0.1";
        std::string requestHandlers;  // <requestHandler> elements
        std::string moreSettings;     // further elements of <server>, such as <indexer>
        std::string moreConnector;    // further elements of <connector>, such as <keepAliveTimeout>
        int port = 0;                 // 0: a free one
        bool sslEnabled = false;
        std::string sslCertificateFile;
        std::string sslCertificateKeyFile;
    };

    ServerFixture();
    ~ServerFixture() override;

    void writeUsers(const std::string& userElements, const std::string& groupElements = "");
    void writeSites(const std::vector<SiteXml>& sites);
    // The shared site.xml of the home (body of its <site> element).
    void writeSharedSiteXml(const std::string& content);
    void writeHomeFile(const std::string& path, const std::string& content);

    // HTTPS with a certificate for the loopback made in the home; fails the test when it cannot be made.
    void useTls(Settings& settings);
    // Core start-up, then the HTTP server; fails the test when either fails.
    void startServer(const Settings& settings);
    void startServer() { startServer(Settings()); }
    // Only the core's start-up, for tests that start the HTTP server themselves.
    void initializeCore(const Settings& settings);
    void stopServer();

    HttpReply get(const std::string& uri, const std::string& headers = "",
                  const std::string& sourceAddress = "127.0.0.1");
    HttpReply post(const std::string& uri, const std::string& body, const std::string& headers = "",
                   const std::string& sourceAddress = "127.0.0.1");
    int64_t sessionRows();

    TempHome home_;
    LogRecorder log_;
    int port_ = 0;
    bool running_ = false;
};

// Guids and passwords of the users the tests use.
extern const char* const kAliceGuid;
extern const char* const kBobGuid;
extern const char* const kCarolGuid;
extern const char* const kGuestGuid;
