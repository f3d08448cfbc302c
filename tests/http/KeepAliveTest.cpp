// Persistent connections through the real server over loopback, plain and TLS: several requests
// on one connection, pipelining, HTTP/1.0, HEAD, chunked bodies both ways, "100 Continue", the idle
// time-out, a server full of idle connections, and the worker that reads a connection's next
// request itself.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "http/HttpConnector.h"
#include "http/HttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// One client connection kept open across requests, plain or TLS.
class Link {
public:
    Link(int port, bool tls, const std::string& from = "127.0.0.1") : fd_(connectTo(port, from)) {
        if (fd_ < 0 || !tls) return;
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            SSL_free(ssl_);
            ssl_ = nullptr;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Link() {
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(const std::string& bytes) {
        if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next whole reply (bodies of chunked replies decoded); status 0 when the server closed first.
    HttpReply reply(bool headOnly = false) {
        size_t length;
        while ((length = completeReplyLength(pending_, headOnly)) == std::string::npos) {
            if (!receive()) break;
        }
        if (length == std::string::npos) length = pending_.size();
        const std::string raw = pending_.substr(0, length);
        pending_.erase(0, length);
        return parseReply(raw);
    }

    // Whether the server closes the connection within `milliseconds` (bytes it sends meanwhile
    // are kept for reply()).
    bool closedWithin(int milliseconds) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            if (!(ssl_ && SSL_pending(ssl_) > 0)) {
                pollfd poller{fd_, POLLIN, 0};
                if (::poll(&poller, 1, static_cast<int>(left)) <= 0) return false;
            }
            if (!receive()) return true;
        }
    }

    const std::string& pending() const { return pending_; }

private:
    bool receive() {
        char buffer[16384];
        const int got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                             : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    int fd_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string pending_;
};

std::string getRequest(const std::string& uri, const std::string& more = "") {
    return "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + more + "\r\n";
}

class KeepAlive : public ServerFixture {
protected:
    void SetUp() override {
        writeUsers(userXml(kAliceGuid, "alice", "secret"));
        SiteXml root;
        root.name = "root";
        root.root = "www";
        root.anonymousAccess = true;
        root.anonymousUserGuid = kAliceGuid;
        writeSites({root});
        writeSharedSiteXml(
            "<errorPages><errorPage><errorCode>404</errorCode><message>nothing here</message><location></location>"
            "</errorPage></errorPages>");
        writeHomeFile("www/a.txt", "first file");
        writeHomeFile("www/b.txt", std::string(30000, 'b'));
        writeHomeFile("www/page.zuna", "<? response.write('page ' + request.getParameter('n')); ?>");
        writeHomeFile("www/flushing.zuna",
                      "<? response.write('one,'); response.flush(); response.write('two'); ?>");
        writeHomeFile("www/form.zuna",
                      "<? response.write(request.getMethod() + ' ' + request.getParameter('a') + ' ' + "
                      "request.getParameter('b').length); ?>");
        settings_.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
        settings_.maxSessions = 1000;  // an anonymous request without the cookie begins a session
    }

    // Waits until `count` connections are idle between requests.
    static bool waitForIdleConnections(size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (HttpServer::instance()->getConnector().getIdleConnectionCount() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void useTls() { ServerFixture::useTls(settings_); }

    Settings settings_;
};

// The answers on one connection, in order: the two files and the script page by turns.
void expectServedInOrder(Link& link, int count) {
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const int kind = i % 3;
        const std::string uri = kind == 0 ? "/a.txt" : kind == 1 ? "/b.txt" : "/page.zuna?n=" + std::to_string(i);
        ASSERT_TRUE(link.send(getRequest(uri)));
        const HttpReply reply = link.reply();
        ASSERT_EQ(200, reply.status);
        EXPECT_FALSE(reply.hasHeader("connection"));
        const std::string expected = kind == 0 ? std::string("first file")
                                     : kind == 1 ? std::string(30000, 'b')
                                                 : "page " + std::to_string(i);
        EXPECT_EQ(expected, reply.body);
    }
}

class KeepAliveOverBoth : public KeepAlive, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepAliveOverBoth, ServesTwoThenFiftyRequestsOnOneConnectionAndAPipelinedBurstInOrder) {
    if (GetParam()) useTls();
    startServer(settings_);
    {
        Link link(port_, GetParam());
        ASSERT_TRUE(link.connected());
        expectServedInOrder(link, 2);
        EXPECT_FALSE(link.closedWithin(100));
    }
    {
        Link link(port_, GetParam());
        ASSERT_TRUE(link.connected());
        expectServedInOrder(link, 50);

        // Ten requests in one write, the last of them asking to close.
        std::string burst;
        for (int i = 0; i < 10; ++i)
            burst += getRequest("/page.zuna?n=" + std::to_string(i), i == 9 ? "Connection: close\r\n" : "");
        ASSERT_TRUE(link.send(burst));
        for (int i = 0; i < 10; ++i) {
            const HttpReply reply = link.reply();
            EXPECT_EQ(200, reply.status);
            EXPECT_EQ("page " + std::to_string(i), reply.body);
            EXPECT_EQ(i == 9 ? "close" : "", reply.header("connection"));
        }
        EXPECT_TRUE(link.closedWithin(2000));
        EXPECT_EQ("", link.pending());
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeepAliveOverBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(KeepAlive, Http10KeepsTheConnectionOnlyWhenAskedAndTheStatusLineHasItsReason) {
    startServer(settings_);
    {
        Link link(port_, false);
        ASSERT_TRUE(link.send("GET /a.txt HTTP/1.0\r\n\r\n"));
        const HttpReply reply = link.reply();
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ("close", reply.header("connection"));
        EXPECT_TRUE(link.closedWithin(2000));
    }
    Link link(port_, false);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(link.send("GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
        const HttpReply reply = link.reply();
        EXPECT_EQ("first file", reply.body);
        EXPECT_EQ("keep-alive", reply.header("connection"));
    }
    // A page of unknown length cannot be chunked for HTTP/1.0: its end is the connection's.
    ASSERT_TRUE(link.send("GET /flushing.zuna HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(link.closedWithin(5000));
    EXPECT_EQ(0u, link.pending().find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, link.pending().find("Connection: close\r\n"));
    EXPECT_EQ("one,two", link.pending().substr(link.pending().find("\r\n\r\n") + 4));

    EXPECT_EQ(0u, ::exchange(port_, getRequest("/missing")).body.find("nothing here"));
}

TEST_F(KeepAlive, AFlushingPageIsSentInChunksAndTheConnectionGoesOn) {
    startServer(settings_);
    Link link(port_, false);
    ASSERT_TRUE(link.send(getRequest("/flushing.zuna")));
    const HttpReply chunked = link.reply();
    EXPECT_EQ("chunked", chunked.header("transfer-encoding"));
    EXPECT_FALSE(chunked.hasHeader("content-length"));
    EXPECT_EQ("one,two", chunked.body);
    // A page that never flushed has its length.
    ASSERT_TRUE(link.send(getRequest("/page.zuna?n=7")));
    const HttpReply whole = link.reply();
    EXPECT_EQ("6", whole.header("content-length"));
    EXPECT_EQ("page 7", whole.body);
}

TEST_F(KeepAlive, HeadAnswersWithTheHeadersOfGetAndNoBody) {
    startServer(settings_);
    Link link(port_, false);
    for (const char* uri : {"/b.txt", "/page.zuna?n=3", "/flushing.zuna", "/missing"}) {
        SCOPED_TRACE(uri);
        ASSERT_TRUE(link.send(getRequest(uri)));
        HttpReply got = link.reply();
        ASSERT_TRUE(link.send("HEAD " + std::string(uri) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        HttpReply head = link.reply(true);
        EXPECT_EQ(got.status, head.status);
        EXPECT_EQ("", head.body);
        // Dates and tags aside, the same headers.
        for (HttpReply* reply : {&got, &head}) {
            std::vector<std::pair<std::string, std::string>> kept;
            for (const auto& header : reply->headers)
                if (header.first != "last-modified" && header.first != "set-cookie") kept.push_back(header);
            reply->headers = kept;
        }
        EXPECT_EQ(got.headers, head.headers);
    }
    // Nothing of a body came after the heads: the next answer is read cleanly.
    ASSERT_TRUE(link.send(getRequest("/a.txt")));
    EXPECT_EQ("first file", link.reply().body);
    // Other methods are still refused, with what is allowed.
    ASSERT_TRUE(link.send("PUT /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
    const HttpReply put = link.reply();
    EXPECT_EQ(405, put.status);
    EXPECT_EQ("GET, HEAD, POST", put.header("allow"));
}

TEST_F(KeepAlive, ChunkedBodiesAndOneHundredContinueReachAScriptPage) {
    startServer(settings_);
    Link link(port_, false);
    // A form body in three chunks, with an extension and a trailer.
    ASSERT_TRUE(link.send("POST /form.zuna HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4;x=y\r\na=12\r\n3\r\n&b=\r\n" "a\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"));
    HttpReply reply = link.reply();
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("POST 12 10", reply.body);

    // The body waits for "100 Continue", and the answer follows it on the same connection.
    ASSERT_TRUE(link.send("POST /form.zuna HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                          "Content-Length: 7\r\n\r\n"));
    const HttpReply interim = link.reply();
    EXPECT_EQ(100, interim.status);
    ASSERT_TRUE(link.send("a=x&b=y"));
    reply = link.reply();
    EXPECT_EQ("POST x 1", reply.body);

    // Too large: refused at once, without the body being sent.
    ASSERT_TRUE(link.send("POST /form.zuna HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                          "Content-Length: 99999999\r\n\r\n"));
    reply = link.reply();
    EXPECT_EQ(413, reply.status);
    EXPECT_EQ("close", reply.header("connection"));
    EXPECT_TRUE(link.closedWithin(3000));
}

TEST_F(KeepAlive, ChunkedBodiesObeyTheSizeLimitAndRefuseBadFraming) {
    settings_.moreConnector = "<maxPostSize>16</maxPostSize>";
    startServer(settings_);
    struct Case {
        const char* body;
        int status;
    } cases[] = {
        {"9\r\na=123&b=4\r\n0\r\n\r\n", 200},
        {"a\r\na=12345678\r\n8\r\n90123456\r\n0\r\n\r\n", 413},  // 18 bytes in all
        {"zz\r\na=1\r\n0\r\n\r\n", 400},
        {"3\r\na=1XY0\r\n\r\n", 400},  // data longer than its size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = ::exchange(
            port_, "POST /form.zuna HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       std::string(c.body));
        EXPECT_EQ(c.status, reply.status);
    }
    EXPECT_EQ(400, ::exchange(port_, "POST /form.zuna HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                                   "Content-Length: 3\r\n\r\n0\r\n\r\n")
                       .status);
    EXPECT_EQ(501, ::exchange(port_, "POST /form.zuna HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n")
                       .status);
}

TEST_F(KeepAlive, IdleConnectionsHoldNoWorkerAndCloseAfterTheTimeoutOrTheirLastRequest) {
    settings_.maxWorkers = 1;
    settings_.moreConnector = "<keepAliveTimeout>400</keepAliveTimeout><maxKeepAliveRequests>3</maxKeepAliveRequests>";
    startServer(settings_);
    Link idle(port_, false);
    ASSERT_TRUE(idle.send(getRequest("/a.txt")));
    EXPECT_EQ(200, idle.reply().status);
    // The one worker is free for others while the first connection waits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ("first file", ::exchange(port_, getRequest("/a.txt", "Connection: close\r\n")).body);
    const auto start = Clock::now();
    EXPECT_TRUE(idle.closedWithin(3000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 200);
    EXPECT_EQ("", idle.pending());  // closed without a word

    Link counted(port_, false);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(counted.send(getRequest("/a.txt")));
        EXPECT_EQ(i == 3 ? "close" : "", counted.reply().header("connection"));
    }
    EXPECT_TRUE(counted.closedWithin(2000));
}

// A worker that has answered reads the connection's next request itself when it comes at once; a
// request that is late, or whose first bytes come at once and the rest late, goes through the I/O
// thread and is still read whole.
TEST_F(KeepAlive, ANextRequestThatComesLateOrInPiecesIsReadWhole) {
    settings_.maxWorkers = 1;
    startServer(settings_);
    Link link(port_, false);
    const std::string second = getRequest("/page.zuna?n=2");
    ASSERT_TRUE(link.send(getRequest("/page.zuna?n=1") + second.substr(0, 20)));
    EXPECT_EQ("page 1", link.reply().body);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(link.send(second.substr(20, 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(link.send(second.substr(30)));
    EXPECT_EQ("page 2", link.reply().body);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(link.send(getRequest("/page.zuna?n=3")));
    EXPECT_EQ("page 3", link.reply().body);
    // The one worker is free again for another client.
    EXPECT_EQ("first file", ::exchange(port_, getRequest("/a.txt", "Connection: close\r\n")).body);
}

// A connection that keeps its worker busy with request after request yields it to a client that
// waits for one: with one worker, a request sent during a pipelined burst of slow pages is answered
// before the burst ends. The pages tell when they finished.
TEST_F(KeepAlive, AConnectionWithRequestAfterRequestLetsAWaitingClientIn) {
    settings_.maxWorkers = 1;
    writeHomeFile("www/slow.zuna",
                  "<? var start = Date.now(); while (Date.now() - start < 150) {} response.write(String(Date.now())); ?>");
    startServer(settings_);
    Link busy(port_, false);
    Link other(port_, false);
    std::string burst;
    for (int i = 0; i < 4; ++i) burst += getRequest("/slow.zuna");
    ASSERT_TRUE(busy.send(burst));
    const HttpReply first = busy.reply();
    ASSERT_EQ(200, first.status);
    ASSERT_TRUE(other.send(getRequest("/slow.zuna")));
    const HttpReply waited = other.reply();
    ASSERT_EQ(200, waited.status);
    std::vector<long long> finished{std::stoll(first.body)};
    for (int i = 1; i < 4; ++i) {
        const HttpReply reply = busy.reply();
        ASSERT_EQ(200, reply.status) << "request " << i + 1;
        finished.push_back(std::stoll(reply.body));
    }
    EXPECT_LT(std::stoll(waited.body), finished.back());
}

TEST_F(KeepAlive, AServerFullOfIdleConnectionsClosesTheOldestForANewClient) {
    settings_.moreConnector = "<maxConnections>4</maxConnections><maxConnectionsPerAddress>3</maxConnectionsPerAddress>";
    startServer(settings_);
    // One idle connection from one address, then three from another: the server is full.
    std::vector<std::unique_ptr<Link>> links;
    for (const char* from : {"127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.1"}) {
        links.push_back(std::make_unique<Link>(port_, false, from));
        ASSERT_TRUE(links.back()->send(getRequest("/a.txt")));
        ASSERT_EQ(200, links.back()->reply().status);
        ASSERT_TRUE(waitForIdleConnections(links.size()));
    }
    // A new client from a third address is served; the oldest idle connection made room.
    EXPECT_EQ("first file", ::exchange(port_, getRequest("/a.txt", "Connection: close\r\n"), "127.0.0.3").body);
    EXPECT_TRUE(links[0]->closedWithin(2000));
    // At its cap, a client's own oldest idle connection makes room for its next one.
    ASSERT_TRUE(waitForIdleConnections(3));
    Link more(port_, false, "127.0.0.1");
    ASSERT_TRUE(more.send(getRequest("/a.txt")));
    EXPECT_EQ(200, more.reply().status);
    EXPECT_TRUE(links[1]->closedWithin(2000));
    for (size_t i = 2; i < links.size(); ++i) {
        ASSERT_TRUE(links[i]->send(getRequest("/a.txt")));
        EXPECT_EQ(200, links[i]->reply().status) << "connection " << i;
    }
}

}  // namespace
