/*
 * Runs a real server in a temporary home and gives tests loopback clients to talk to it.
 * ServerFixture writes the configuration files into the home. initializeCore turns Settings into
 * server.xml and runs the core's start-up, startServer then starts the HTTP server, and stopServer
 * undoes both once, guarded by running_. On the client side, connectTo opens a socket from a
 * chosen source address, and exchange or tlsExchange send a request carrying "Connection: close",
 * read until the server closes and hand the bytes to parseReply. completeReplyLength and readReply
 * serve clients that keep a connection open and must find where one reply ends.
 */
#include "ServerFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>

#include "startup/Core.h"
#include "core/Home.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"
#include "support/FreePort.h"
#include "support/TestCertificate.h"

const char* const kAliceGuid = "00000000-0000-1000-8000-00000000000a";
const char* const kBobGuid = "00000000-0000-1000-8000-00000000000b";
const char* const kCarolGuid = "00000000-0000-1000-8000-00000000000c";
const char* const kGuestGuid = "00000000-0000-1000-8000-0000000000ff";

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which would be undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Standard base64 with "=" padding; an empty text gives "". Example: "ab" is 0x61 0x62, so n =
// 0x616200, whose six-bit groups 24, 22, 8 give "YWI" plus one "=".
std::string base64(const std::string& text) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    size_t i = 0;
    // Runs while three whole bytes remain, leaving i at the zero, one or two bytes still to
    // encode.
    for (; i + 2 < text.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                           static_cast<unsigned char>(text[i + 2]);
        for (int shift : {18, 12, 6, 0}) result += kAlphabet[(n >> shift) & 63];
    }
    // One leftover byte fills two characters; the other two places become padding.
    if (i + 1 == text.size()) {
        const unsigned n = static_cast<unsigned char>(text[i]) << 16;
        result += kAlphabet[(n >> 18) & 63];
        result += kAlphabet[(n >> 12) & 63];
        result += "==";
    } else if (i + 2 == text.size()) {
        const unsigned n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
        result += kAlphabet[(n >> 18) & 63];
        result += kAlphabet[(n >> 12) & 63];
        result += kAlphabet[(n >> 6) & 63];
        result += '=';
    }
    return result;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
    // Linear search that returns the first match. parseReply stores names lower-cased, so the
    // caller must pass a lower-case name.
    for (const auto& entry : headers)
        if (entry.first == name) return entry.second;
    return std::string();
}

bool HttpReply::hasHeader(const std::string& name) const {
    // Tells a header that is present with an empty value apart from one that is absent, which
    // header() cannot.
    return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) { return entry.first == name; });
}

int connectTo(int port, const std::string& sourceAddress) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Ten-second send and receive time-outs bound every blocking call on this socket, so readReply
    // and exchange return even when the server never answers or closes.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Binding to the source address before connecting makes the server see that address as the
    // peer, while the target is always 127.0.0.1.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed before returning -1, so no descriptor is left behind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// The value of header `name` (lower case) in the head `raw[0, end)`; "" when absent.
std::string headerIn(const std::string& raw, size_t end, const std::string& name) {
    // Skips the status line, then scans one header line at a time until `end`, where the blank
    // line begins. The name is compared lower-cased and leading spaces and tabs of the value are
    // dropped, so "Content-Length:  5" gives "5".
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const size_t next = raw.find("\r\n", line);
        const std::string text = raw.substr(line, next - line);
        const size_t colon = text.find(':');
        if (colon != std::string::npos && lower(text.substr(0, colon)) == name) {
            const size_t value = text.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? std::string() : text.substr(value);
        }
        line = next + 2;
    }
    return std::string();
}

// Decodes a chunked body from `at`; the end of the last chunk in `end`, or npos when incomplete.
std::string dechunk(const std::string& raw, size_t at, size_t& end) {
    std::string body;
    end = std::string::npos;
    for (;;) {
        const size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) return body;
        // strtoul reads hex digits and stops at the first other character, so a chunk extension
        // after ";" is ignored.
        const size_t size = std::strtoul(raw.c_str() + at, nullptr, 16);
        at = lineEnd + 2;
        // The zero-size chunk is followed by just one more line end, and `end` is placed after it.
        // Example: "5\r\nhello\r\n0\r\n\r\n" decodes to "hello" with end at 15, the whole length.
        if (size == 0) {
            const size_t trailerEnd = raw.find("\r\n", at);
            if (trailerEnd == std::string::npos) return body;
            end = trailerEnd + 2;
            return body;
        }
        // A chunk not yet fully received ends decoding: the chunks decoded so far come back and
        // `end` stays npos.
        if (raw.size() < at + size + 2) return body;
        body.append(raw, at, size);
        at += size + 2;
    }
}

}  // namespace

size_t completeReplyLength(const std::string& raw, bool headOnly) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    const size_t bodyStart = end + 4;
    // The status starts after the nine characters of "HTTP/1.1 "; a shorter buffer counts as
    // status 0.
    const int status = raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0;
    // HEAD answers, 1xx, 204 and 304 carry no body, so the blank line ends them.
    if (headOnly || status / 100 == 1 || status == 204 || status == 304) return bodyStart;
    if (lower(headerIn(raw, end, "transfer-encoding")) == "chunked") {
        size_t chunkedEnd = 0;
        dechunk(raw, bodyStart, chunkedEnd);
        return chunkedEnd;
    }
    const std::string length = headerIn(raw, end, "content-length");
    if (length.empty()) return std::string::npos;  // ends with the connection
    // Example: blank line at 100 makes bodyStart 104, and Content-Length 10 gives 114. The reply
    // is whole once 114 bytes are in, and any bytes of a following reply are not counted.
    const size_t total = bodyStart + std::strtoull(length.c_str(), nullptr, 10);
    return raw.size() >= total ? total : std::string::npos;
}

HttpReply parseReply(const std::string& raw) {
    HttpReply reply;
    const size_t end = raw.find("\r\n\r\n");
    // Anything not starting with "HTTP/1.1 " or lacking a blank line gives status 0 and nothing
    // else, which is also what a failed exchange looks like.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    // Everything after the head is taken as the body, including any bytes past its Content-Length.
    reply.body = raw.substr(end + 4);
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const size_t next = raw.find("\r\n", line);
        const std::string text = raw.substr(line, next - line);
        // Lines are split at ": " with the space, so a header written without a space after its
        // colon is not recorded.
        const size_t colon = text.find(": ");
        if (colon != std::string::npos) reply.headers.emplace_back(lower(text.substr(0, colon)), text.substr(colon + 2));
        line = next + 2;
    }
    // A chunked body is replaced by its decoded chunks; when it is incomplete, only the chunks
    // that arrived are kept.
    if (lower(reply.header("transfer-encoding")) == "chunked") {
        size_t chunkedEnd = 0;
        reply.body = dechunk(raw, end + 4, chunkedEnd);
    }
    return reply;
}

std::string readReply(int fd, bool headOnly) {
    std::string raw;
    char buffer[8192];
    // Stops when the reply is whole, or when recv reports the close, an error or the receive
    // time-out. A reply without a length is read until the connection ends.
    while (completeReplyLength(raw, headOnly) == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        raw.append(buffer, static_cast<size_t>(got));
    }
    return raw;
}

std::string withConnectionClose(const std::string& request) {
    const size_t headEnd = request.find("\r\n\r\n");
    const size_t lineEnd = request.find("\r\n");
    // The lookup searches the lower-cased head for "\r\nconnection:", so a Connection header in
    // any case counts. Without a blank line, substr takes the whole request.
    if (lineEnd == std::string::npos || lower(request.substr(0, headEnd)).find("\r\nconnection:") != std::string::npos)
        return request;
    // Inserted after the request line: "GET / HTTP/1.1\r\nHost: x\r\n\r\n" becomes "GET /
    // HTTP/1.1\r\nConnection: close\r\nHost: x\r\n\r\n".
    return request.substr(0, lineEnd + 2) + "Connection: close\r\n" + request.substr(lineEnd + 2);
}

HttpReply exchange(int port, const std::string& request, const std::string& sourceAddress) {
    const int fd = connectTo(port, sourceAddress);
    if (fd < 0) return HttpReply();
    const std::string closing = withConnectionClose(request);
    ::send(fd, closing.data(), closing.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[8192];
    // The close asked for above ends this loop as soon as the answer is sent, rather than at the
    // keep-alive or receive time-out.
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        raw.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return parseReply(raw);
}

TlsSession::~TlsSession() {
    if (session) SSL_SESSION_free(session);
    if (context) SSL_CTX_free(context);
}

HttpReply tlsExchange(int port, const std::string& request, TlsSession* session, const std::string& sourceAddress) {
    const int fd = connectTo(port, sourceAddress);
    if (fd < 0) return HttpReply();
    // The context is made once for a TlsSession, with its version cap, and reused by every later
    // call that passes the same session.
    if (session && !session->context) {
        session->context = SSL_CTX_new(TLS_client_method());
        if (session->maxVersion) SSL_CTX_set_max_proto_version(session->context, session->maxVersion);
    }
    // Without a session, each call makes a context of its own and frees it at the end.
    SSL_CTX* context = session ? session->context : SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (session && session->session) SSL_set_session(ssl, session->session);
    std::string raw;
    const std::string closing = withConnectionClose(request);
    // The request is written only after a complete handshake; a failed handshake leaves raw empty,
    // so the reply has status 0.
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, closing.data(), static_cast<int>(closing.size())) > 0) {
        char buffer[8192];
        for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<size_t>(got));
    }
    if (session) {
        // A connection that ends without its close notification spoils its session for reuse.
        SSL_shutdown(ssl);
        session->lastResumed = SSL_session_reused(ssl) == 1;
        // Taken after the response, so that the tickets the server sent after its handshake are in it.
        if (SSL_SESSION* kept = SSL_get1_session(ssl)) {
            if (session->session) SSL_SESSION_free(session->session);
            session->session = kept;
        }
    }
    SSL_free(ssl);
    if (!session) SSL_CTX_free(context);
    ::close(fd);
    return parseReply(raw);
}

HttpReply formLogOn(int port, const std::string& user, const std::string& password, const std::string& sourceAddress) {
    // The values go into the form body exactly as given, without percent-encoding.
    const std::string body = "auth_username=" + user + "&auth_password=" + password;
    return exchange(port,
                    "POST /auth/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    sourceAddress);
}

std::string sessionCookie(const HttpReply& reply) {
    const std::string value = reply.header("set-cookie");
    const size_t end = value.find(';');
    // Only the first Set-Cookie header is examined, and only when it sets "sessionguid".
    // Attributes after the first ";" are dropped, so "sessionguid=abc; Path=/" gives "Cookie:
    // sessionguid=abc\r\n".
    if (value.compare(0, 12, "sessionguid=") != 0) return std::string();
    return "Cookie: " + value.substr(0, end) + "\r\n";
}

std::string basicAuthorization(const std::string& user, const std::string& password) {
    // The trailing line end lets the result be concatenated straight into a request head.
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

std::string userXml(const std::string& guid, const std::string& name, const std::string& password,
                    const std::string& extra) {
    // The password is stored as md5Hex of the plain text; all values are inserted without XML
    // escaping.
    return "<user><guid>" + guid + "</guid><name>" + name + "</name><password>" + md5Hex(password) +
           "</password>" + extra + "</user>";
}

std::string SiteXml::toXml() const {
    // Every field is written even when empty. The access logger is written only when a pattern is
    // set, and empty permissions become a single allow-all permission.
    std::string xml = "<site><name>" + name + "</name><root>" + root + "</root><path>" + path +
                      "</path><anonymousAccess>" + (anonymousAccess ? "true" : "false") +
                      "</anonymousAccess><anonymousUserGuid>" + anonymousUserGuid + "</anonymousUserGuid><authForm>" +
                      authForm + "</authForm><authRealm>" + authRealm + "</authRealm><authType>" + authType +
                      "</authType>";
    if (!accessLog.empty()) xml += "<accessLogger><path>" + accessLog + "</path></accessLogger>";
    xml += "<permissions>" +
           (permissions.empty() ? std::string("<permission><allowed>true</allowed></permission>") : permissions) +
           "</permissions></site>";
    return xml;
}

ServerFixture::ServerFixture() {
    // Only the database scripts of the shipped files: the tests bring their own sites and users.
    writeHomeFile("db/server.db.sql", readFile(Home::distDirectory("") + "/db/server.db.sql"));
    writeHomeFile("db/index.db.sql", readFile(Home::distDirectory("") + "/db/index.db.sql"));
}

// Stops a server a test left running; the running_ flag makes a second stop do nothing.
ServerFixture::~ServerFixture() { stopServer(); }

void ServerFixture::writeUsers(const std::string& userElements, const std::string& groupElements) {
    // The users and groups elements are written side by side, replacing any earlier users.xml.
    writeHomeFile("conf/users.xml", "<users>" + userElements + "</users><groups>" + groupElements + "</groups>");
}

void ServerFixture::writeSites(const std::vector<SiteXml>& sites) {
    std::string xml = "<sites>";
    for (const SiteXml& site : sites) xml += site.toXml();
    writeHomeFile("conf/sites.xml", xml + "</sites>");
}

void ServerFixture::writeSharedSiteXml(const std::string& content) {
    writeHomeFile("site.xml", "<site>" + content + "</site>");
}

void ServerFixture::writeHomeFile(const std::string& path, const std::string& content) {
    // `path` is relative to the temporary home.
    writeFile(home_.path() + "/" + path, content);
}

void ServerFixture::useTls(Settings& settings) {
    const CertificateFiles files = certificateFilesIn(home_.path());
    // ASSERT only returns from this helper, so a caller must check HasFatalFailure before going
    // on, as Robustness::SetUp does.
    ASSERT_TRUE(makeSelfSignedCertificate(files)) << "openssl could not make the test certificate";
    settings.sslEnabled = true;
    settings.sslCertificateFile = files.certificate;
    settings.sslCertificateKeyFile = files.key;
}

void ServerFixture::startServer(const Settings& settings) {
    initializeCore(settings);
    // A failed ASSERT in initializeCore only left that function; this check keeps the HTTP server
    // from starting after it.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(HttpServer::instance()->start());
}

void ServerFixture::initializeCore(const Settings& settings) {
    // Port 0 asks for a free loopback port. The chosen one lands in port_ and in the connector's
    // serverPort.
    port_ = settings.port ? settings.port : freeLoopbackPort();
    const std::string connector =
        "<bufferSize>2048</bufferSize><clientTimeout>" + std::to_string(settings.clientTimeout) +
        "</clientTimeout><maxWorkers>" + std::to_string(settings.maxWorkers) + "</maxWorkers><serverAddress>" +
        settings.serverAddress + "</serverAddress><serverHost>" + settings.serverHost + "</serverHost><serverPort>" +
        std::to_string(port_) + "</serverPort><sslEnabled>" + (settings.sslEnabled ? "true" : "false") +
        "</sslEnabled><sslCertificateFile>" + settings.sslCertificateFile + "</sslCertificateFile><sslCertificateKeyFile>" +
        settings.sslCertificateKeyFile + "</sslCertificateKeyFile>" + settings.moreConnector;
    writeHomeFile("conf/server.xml",
                  "<server><httpServer><connector>" + connector + "</connector><sessionManager><maxSessions>" +
                      std::to_string(settings.maxSessions) + "</maxSessions><sessionTimeout>" +
                      std::to_string(settings.sessionTimeout) + "</sessionTimeout></sessionManager><requestHandlers>" +
                      settings.requestHandlers + "</requestHandlers></httpServer>" + settings.moreSettings +
                      "</server>");
    createManagers();
    // Set before Core::initialize, so stopServer also cleans up after a start-up that failed
    // partway.
    running_ = true;
    // Lets log_ record the server's log messages while it runs; stopServer removes it before
    // cleanup.
    LogManager::instance()->addListener(&log_);
    ASSERT_EQ(0, Core::initialize(nullptr, nullptr));
}

void ServerFixture::stopServer() {
    if (!running_) return;
    running_ = false;
    LogManager::instance()->removeListener(&log_);
    Core::cleanup(nullptr, nullptr);
}

HttpReply ServerFixture::get(const std::string& uri, const std::string& headers, const std::string& sourceAddress) {
    // Each header in `headers` must end with its own line end; the blank line closing the head is
    // added here.
    return exchange(port_, "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n", sourceAddress);
}

HttpReply ServerFixture::post(const std::string& uri, const std::string& body, const std::string& headers,
                              const std::string& sourceAddress) {
    return exchange(port_,
                    "POST " + uri + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n" + headers + "\r\n" + body,
                    sourceAddress);
}

int64_t ServerFixture::sessionRows() {
    ScopedConnection connection("server", ConnectionMode::kShared);
    // -1 when no connection can be had, which a count of zero rows cannot be mistaken for.
    return connection ? connection->executeInt64("SELECT COUNT(*) FROM [sessions]") : -1;
}
