/*
 * Runs HttpConnector on a free loopback port and drives it with raw TCP and TLS clients whose
 * bytes and timing each test controls, then checks status lines, closes, log lines and what
 * reached the pipeline. Settings go into the ConfigManager under httpServer.connector. before
 * start(), and the fixture builds a fresh config for each test and stops the connector in
 * TearDown. TestPipeline records every request it is given and holds /block requests until
 * release(), so tests can keep workers busy and fill the waiting list and the connection caps.
 * Instead of sleeping, tests wait on the connector's counts of pending, idle and open connections,
 * or on the pipeline's count of requests.
 */
#include "http/HttpConnector.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ace/SSL/SSL_Context.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/RequestPipeline.h"
#include "http/Tls.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"
#include "support/FreePort.h"
#include "support/TestCertificate.h"

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock, so a change of the wall clock during a test cannot make a measured time jump.
int64_t millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A loopback TCP client; -1 in fd() when the connection was refused.
class Client {
public:
    // `from` is the loopback address the client connects from.
    explicit Client(int port, const char* from = "127.0.0.1") : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connect closes the socket and leaves fd_ at -1, which connected() and the
        // destructor check.
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    // Not copyable, so each descriptor is closed exactly once.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }

    bool send(const std::string& bytes) {
        // True only when one send call takes every byte; MSG_NOSIGNAL turns writing to a closed
        // connection into a failed send instead of SIGPIPE.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // What arrives until the server closes the connection or `milliseconds` pass.
    std::string readUntilClosed(int milliseconds, bool* closed = nullptr) {
        // The time left is worked out again on each pass, so the total wait stays within
        // milliseconds however many pieces arrive: with 5000 and a piece after each of the first
        // three seconds, the last poll waits at most 2000 ms.
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        std::string received;
        if (closed) *closed = false;
        for (;;) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (remaining <= 0) break;
            pollfd poller{fd_, POLLIN, 0};
            // A poll that times out or fails stops the reading but leaves *closed false, since the
            // server may still hold the connection.
            if (poll(&poller, 1, static_cast<int>(remaining)) <= 0) break;
            char buffer[4096];
            const ssize_t count = recv(fd_, buffer, sizeof(buffer), 0);
            // recv gives 0 at an orderly close and less than 0 on an error such as a reset, and
            // both count as closed.
            if (count <= 0) {
                if (closed) *closed = true;
                break;
            }
            received.append(buffer, static_cast<size_t>(count));
        }
        return received;
    }

    // Also true when the server closes, since poll reports a closed socket as readable, so a false
    // result means that neither data nor a close came in time.
    bool hasDataWithin(int milliseconds) {
        pollfd poller{fd_, POLLIN, 0};
        return poll(&poller, 1, milliseconds) > 0;
    }

private:
    int fd_;
};

// Records every request handed to it and answers with its status; "/block" waits for release().
class TestPipeline : public RequestPipeline {
public:
    // One entry for each request that reached process().
    struct Seen {
        std::string method;
        std::string uri;
        int status = 0;
        std::string parameters;  // "name=value;" in map order
        std::string remoteAddress;
        std::thread::id thread;
    };

    void process(HttpServerRequest& request, HttpServerResponse& response) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            Seen seen;
            seen.method = request.getMethod();
            seen.uri = request.getUri();
            // Read before process() sets anything, so this is the status the connector chose, such
            // as 413 for an oversized head.
            seen.status = response.getStatus();
            for (const auto& parameter : request.getParameters()) {
                seen.parameters += parameter.first + "=" + parameter.second + ";";
            }
            seen.remoteAddress = request.getRemoteAddress();
            seen.thread = std::this_thread::get_id();
            seen_.push_back(seen);
            // notify_all wakes waitForCount; release() uses the same variable to wake blocked
            // /block requests.
            changed_.notify_all();
            // wait_for releases the mutex while it waits, so other workers can record their
            // requests meanwhile, and after 20 s the request goes on unreleased. released_ is
            // never reset, so after release() any later /block passes straight through.
            if (seen.uri == "/block") changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        }
        // A close after every answer, so readUntilClosed in the tests ends on the close and not on
        // its deadline.
        response.setHeader("Connection", "close");
        if (response.getStatus() == 200) {
            response.setContentType("text/plain");
            response.write("served " + request.getUri(), HttpServerResponse::Flush::kYes);
        } else {
            // Any other status that the connector set goes out as it stands, with no body from the
            // pipeline.
            response.flush();
        }
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Returns false when fewer than count requests have been seen within milliseconds.
    bool waitForCount(size_t count, int milliseconds = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [&] { return seen_.size() >= count; });
    }

    // Returns a copy taken under the lock, so callers can index it while workers keep appending.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool released_ = false;
};

class HttpConnectorTest : public ::testing::Test {
protected:
    // Each test gets a fresh ConfigManager reset to defaults and its own free port; clientTimeout
    // 2000 and two workers are the base that tests change before start().
    void SetUp() override {
        config_ = ConfigManager::createInstance();
        config_->restoreDefaults();
        LogManager::createInstance()->addListener(&log_);
        port_ = freeLoopbackPort();
        setString("serverAddress", "127.0.0.1");
        setInt("serverPort", port_);
        setInt("clientTimeout", 2000);
        setInt("maxWorkers", 2);
    }

    void TearDown() override {
        // release() comes first, so a worker still blocked in /block is freed before the connector
        // stops.
        pipeline_.release();
        connector_.stop();
        LogManager::instance()->removeListener(&log_);
        LogManager::destroyInstance();
        ConfigManager::destroyInstance();
    }

    // Every connector setting lives under httpServer.connector.
    void setInt(const std::string& key, int value) { config_->setInt("httpServer.connector." + key, value); }
    void setString(const std::string& key, const std::string& value) {
        config_->setString("httpServer.connector." + key, value);
    }

    // Sends `request` on a new connection and returns everything the server sent before closing.
    std::string exchange(const std::string& request) {
        // EXPECT rather than ASSERT, so a refused connection still returns, with an empty answer.
        Client client(port_);
        EXPECT_TRUE(client.connected());
        client.send(request);
        return client.readUntilClosed(5000);
    }

    bool waitForPending(size_t count) {
        // waitForCounts passes the pending and idle counts to the predicate, and returns false if
        // it does not hold within 5000 ms.
        return connector_.waitForCounts([count](size_t pending, size_t) { return pending == count; }, 5000);
    }

    bool waitForIdleWorkers(size_t count) {
        return connector_.waitForCounts([count](size_t, size_t idle) { return idle == count; }, 5000);
    }

    ConfigManager* config_ = nullptr;
    LogRecorder log_;
    int port_ = 0;
    // Declared before connector_, which is built from it: members are built in declaration order
    // and destroyed in reverse, so the pipeline outlives the connector.
    TestPipeline pipeline_;
    HttpConnector connector_{pipeline_};
};

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// The protocol and status of the first answer, without the reason phrase.
std::string statusCode(const std::string& response) { return statusLine(response).substr(0, 12); }

// The count also takes in ".", ".." and the descriptor opendir holds; every call has the same
// surplus, so only a difference between two calls means anything.
size_t openDescriptors() {
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder)) ++count;
        closedir(folder);
    }
    return count;
}

}  // namespace

TEST_F(HttpConnectorTest, ServesOneRequestPerConnection) {
    // A second start() on a running connector returns false.
    ASSERT_TRUE(connector_.start());
    EXPECT_FALSE(connector_.start());
    EXPECT_EQ(port_, connector_.getServerPort());

    // The lower-case method is recorded as "GET", the answer carries the decoded path "/a b", and
    // the query gives the parameter x=1.
    const std::string response = exchange("get /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nserved /a b", response);
    ASSERT_EQ(1u, pipeline_.seen().size());
    EXPECT_EQ("GET", pipeline_.seen()[0].method);
    EXPECT_EQ("x=1;", pipeline_.seen()[0].parameters);
    EXPECT_EQ("127.0.0.1", pipeline_.seen()[0].remoteAddress);
}

TEST_F(HttpConnectorTest, WaitsForAPostBodyThatArrivesLater) {
    ASSERT_TRUE(connector_.start());
    Client client(port_);
    // Content-Length 11 covers "a=1" (3 bytes) and the later "&b=two+2" (8 bytes), and nothing is
    // answered until the second part arrives.
    client.send("POST /form?a=q HTTP/1.1\r\nContent-Length: 11\r\n\r\na=1");
    EXPECT_FALSE(client.hasDataWithin(200));
    client.send("&b=two+2");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(client.readUntilClosed(5000)));
    ASSERT_EQ(1u, pipeline_.seen().size());
    // "+" in a form body decodes to a space.
    EXPECT_EQ("a=1;b=two 2;", pipeline_.seen()[0].parameters);
}

TEST_F(HttpConnectorTest, AnswersFaultyRequestsWithTheirStatus) {
    // With maxPostSize 16 a 16-byte body such as "a=34567890123456" passes and 17 declared bytes
    // get 413 whether or not they arrive. A chunk size of hex 11, which is 17, is refused on the
    // size line alone.
    setInt("maxPostSize", 16);
    ASSERT_TRUE(connector_.start());
    struct Case {
        const char* request;
        const char* statusLine;
    };
    // A body on a GET, dot segments even when percent-encoded, a backslash, an absolute URI or an
    // encoded NUL get 400, and PUT gets 405. Two different Content-Length values get 400, while
    // the same value twice in different case is accepted.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.1 400"},
        {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 405"},
        {"GET /a/../b HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET /a/%2e%2e/b HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET /a\\b HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET http://example.org/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET /a.txt%00.mp3 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200"},
        // What follows the declared body is the next request.
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=12345", "HTTP/1.1 200"},
        {"POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\na=34567890123456", "HTTP/1.1 200"},
        {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\na=345678901234567", "HTTP/1.1 413"},
        // A length beyond maxPostSize is refused before any of the body is sent.
        {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\na=1", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\na=1", "HTTP/1.1 200"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n", "HTTP/1.1 413"},
    };
    for (const Case& c : cases) {
        // Each case runs on a connection of its own, and only the first status in the answer is
        // compared.
        EXPECT_EQ(c.statusLine, statusCode(exchange(c.request))) << c.request;
    }
}

TEST_F(HttpConnectorTest, HeadBeyondMaxHeaderSizeGets413AndOneAtTheLimitWaits) {
    setInt("maxHeaderSize", 4096);
    ASSERT_TRUE(connector_.start());

    // Padded to exactly 4096 bytes with no blank line yet, which is taken as an unfinished head.
    std::string atLimit = "GET /x HTTP/1.1\r\nX-Pad: ";
    atLimit.append(4096 - atLimit.size(), 'a');
    Client waiting(port_);
    waiting.send(atLimit);
    EXPECT_FALSE(waiting.hasDataWithin(300));
    waiting.send("\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(waiting.readUntilClosed(5000)));

    // One byte more, 4097 bytes with no end, gets 413, and the request still reaches the pipeline
    // carrying that status.
    EXPECT_EQ("HTTP/1.1 413 Content Too Large", statusLine(exchange(atLimit + "a")));
    EXPECT_EQ(413, pipeline_.seen().back().status);
}

TEST_F(HttpConnectorTest, AFullServerAnswers503WithRetryAfter) {
    // One worker and room for one waiting connection.
    setInt("maxWorkers", 1);
    setInt("maxClients", 1);
    ASSERT_TRUE(connector_.start());

    Client busy(port_);
    // /block keeps the only worker inside process() until release().
    busy.send("GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pipeline_.waitForCount(1));
    Client waiting(port_);
    waiting.send("GET /waiting HTTP/1.1\r\n\r\n");
    // The second complete request waits for the worker and fills the only place in the list.
    ASSERT_TRUE(waitForPending(1));

    // The worker is busy and the waiting list full: the next complete request is turned away.
    Client refused(port_);
    refused.send("GET /refused HTTP/1.1\r\n\r\n");
    bool closed = false;
    const std::string answer = refused.readUntilClosed(5000, &closed);
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable", statusLine(answer));
    EXPECT_NE(std::string::npos, answer.find("\r\nRetry-After: "));
    // The refused connection is closed after the 503.
    EXPECT_TRUE(closed);

    pipeline_.release();
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(busy.readUntilClosed(5000)));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(waiting.readUntilClosed(5000)));
    // Only busy and waiting reached the pipeline; the refused request never did.
    EXPECT_EQ(2u, pipeline_.seen().size());
}

TEST_F(HttpConnectorTest, ConnectionsBeyondMaxConnectionsAre503AndPerAddressOnesClosed) {
    setInt("maxConnections", 3);
    setInt("maxConnectionsPerAddress", 2);
    // Debug logging is switched on before start so that the line counted below is written.
    LogManager::instance()->setDebug(true);
    ASSERT_TRUE(connector_.start());

    Client first(port_);
    Client second(port_);
    // Both connections are registered before the third one connects, so the per-address cap is
    // already full when it arrives.
    ASSERT_TRUE(connector_.waitForOpenCount(2, 5000));
    // A third from the same address is closed without a byte; the reason goes to the debug log.
    Client third(port_);
    bool closed = false;
    EXPECT_EQ("", third.readUntilClosed(5000, &closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, log_.count("HttpConnector", "Connection from 127.0.0.1 closed: 2 connections open"));

    // Another address is served, until the server as a whole holds maxConnections.
    Client other(port_, "127.0.0.2");
    ASSERT_TRUE(connector_.waitForOpenCount(3, 5000));
    Client beyond(port_, "127.0.0.3");
    // The fourth connection, from yet another address, gets a 503 with Retry-After instead of a
    // silent close.
    beyond.send("GET / HTTP/1.1\r\n\r\n");
    const std::string answer = beyond.readUntilClosed(5000, &closed);
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable", statusLine(answer));
    EXPECT_NE(std::string::npos, answer.find("\r\nRetry-After: "));

    // A connection that ends gives its place back.
    other.send("GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(other.readUntilClosed(5000)));
    EXPECT_EQ("127.0.0.2", pipeline_.seen().at(0).remoteAddress);
    first.send("GET /first HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(first.readUntilClosed(5000)));
    Client again(port_);
    again.send("GET /again HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(again.readUntilClosed(5000)));
}

// A client that opens its next connection as soon as an answer is in (a browser, a benchmark) is
// not refused while the worker still finishes the old connection: only connections that hold no
// worker count against the address.
TEST_F(HttpConnectorTest, AConnectionBeingServedLeavesItsPlaceUnderTheAddressCap) {
    // A cap of one connection per address.
    setInt("maxConnectionsPerAddress", 1);
    ASSERT_TRUE(connector_.start());
    Client served(port_);
    // served holds a worker while it blocks, so it no longer counts against the cap, and next from
    // the same address is accepted.
    served.send("GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pipeline_.waitForCount(1));

    Client next(port_);
    next.send("GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(next.readUntilClosed(5000)));
    // Held without a worker, one connection fills the address's place again.
    Client waiting(port_);
    // waiting sends nothing and holds no worker, so it counts; with served that makes two open
    // connections.
    ASSERT_TRUE(connector_.waitForOpenCount(2, 5000));
    Client refused(port_);
    bool closed = false;
    // With the address's place taken by waiting, refused is closed without a single byte.
    EXPECT_EQ("", refused.readUntilClosed(5000, &closed));
    EXPECT_TRUE(closed);

    pipeline_.release();
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(served.readUntilClosed(5000)));
}

TEST_F(HttpConnectorTest, ServesTheOldestWaitingConnectionFirst) {
    setInt("maxWorkers", 1);
    // With -1 all three waiting connections below are held and none is turned away.
    setInt("maxClients", -1);
    ASSERT_TRUE(connector_.start());

    Client busy(port_);
    busy.send("GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pipeline_.waitForCount(1));
    std::vector<std::unique_ptr<Client>> waiting;
    for (const char* uri : {"/first", "/second", "/third"}) {
        waiting.emplace_back(new Client(port_));
        waiting.back()->send(std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
        // Each connection must be pending before the next connects, which fixes the order in which
        // they arrived.
        ASSERT_TRUE(waitForPending(waiting.size()));
    }
    pipeline_.release();
    ASSERT_TRUE(pipeline_.waitForCount(4));
    const auto seen = pipeline_.seen();
    // seen[0] is /block, and the others follow in the order they arrived.
    EXPECT_EQ("/first", seen[1].uri);
    EXPECT_EQ("/second", seen[2].uri);
    EXPECT_EQ("/third", seen[3].uri);
}

TEST_F(HttpConnectorTest, TheMostRecentlyIdleWorkerServesTheNextConnection) {
    setInt("maxWorkers", 3);
    ASSERT_TRUE(connector_.start());
    for (int i = 0; i < 3; ++i) {
        // All three workers are idle again before each request, so the previous worker is back
        // among them; one thread serving all three shows that the worker idle most recently is
        // picked first.
        ASSERT_TRUE(waitForIdleWorkers(3));
        EXPECT_EQ("HTTP/1.1 200 OK", statusLine(exchange("GET / HTTP/1.1\r\n\r\n")));
    }
    const auto seen = pipeline_.seen();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(seen[0].thread, seen[1].thread);
    EXPECT_EQ(seen[0].thread, seen[2].thread);
}

TEST_F(HttpConnectorTest, DropsASilentClientAfterClientTimeout) {
    // 300 instead of the fixture's 2000.
    setInt("clientTimeout", 300);
    LogManager::instance()->setDebug(true);
    ASSERT_TRUE(connector_.start());
    Client silent(port_);
    bool closed = false;
    EXPECT_EQ("", silent.readUntilClosed(5000, &closed));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(pipeline_.seen().empty());
    // The worker logs the receive failure with errno ETIME.
    EXPECT_TRUE(log_.contains("HttpWorker", "Socket error during recv (" + std::to_string(ETIME) + ")"));
}

TEST_F(HttpConnectorTest, DropsAHeadThatDoesNotArriveWithinClientTimeoutInTotal) {
    // 600 bounds the whole head, not each receive: the request is 55 bytes sent one every 100 ms,
    // about 5.5 s in all.
    setInt("clientTimeout", 600);
    ASSERT_TRUE(connector_.start());
    Client trickling(port_);
    const std::string request = "GET /slowly-arriving-request-line HTTP/1.1\r\nHost: h\r\n\r\n";
    bool closed = false;
    // Each byte comes well within the time-out of one receive; the whole head takes five seconds.
    std::string answer;
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        trickling.send(request.substr(i, 1));
        // readUntilClosed(100) both paces the bytes and gathers any answer, and sending stops once
        // the server has closed.
        answer += trickling.readUntilClosed(100, &closed);
    }
    EXPECT_TRUE(closed);
    // The server answers 408 before closing, and the unfinished request never reaches the
    // pipeline.
    EXPECT_EQ("HTTP/1.1 408 Request Timeout", statusLine(answer));
    EXPECT_TRUE(pipeline_.seen().empty());
}

TEST_F(HttpConnectorTest, DropsABodyThatArrivesSlowerThanTheLeastRate) {
    setInt("clientTimeout", 600);
    // The body is 30 bytes arriving at about 10 a second, far below minBodyRate 1024.
    setInt("minBodyRate", 1024);
    ASSERT_TRUE(connector_.start());
    Client trickling(port_);
    const std::string body = "a=1234567890123456789012345678";
    trickling.send("POST /form HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    bool closed = false;
    std::string answer;
    // One byte every 100 ms: each is in time for a receive, the whole body is three seconds late.
    for (size_t i = 0; i < body.size() && !closed; ++i) {
        // Each byte comes inside the 600 client time-out of a single receive.
        trickling.send(body.substr(i, 1));
        answer += trickling.readUntilClosed(100, &closed);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ("HTTP/1.1 408 Request Timeout", statusLine(answer));
    EXPECT_TRUE(pipeline_.seen().empty());
}

// The attacks of slow and silent clients, a few dozen sockets each: while they hold their
// connections every worker stays free, a probe from another address is answered, and when they go
// the server's descriptors return to what they were.
TEST_F(HttpConnectorTest, SlowAndSilentClientsHoldNoWorker) {
    // With clientTimeout 20000, no connection in this test is ended by the time-out.
    setInt("clientTimeout", 20000);
    setInt("maxWorkers", 2);
    // Counted before start(), so the listener and every descriptor the connector opens must be
    // gone after stop() for the two counts to match.
    const size_t descriptorsBefore = openDescriptors();
    ASSERT_TRUE(connector_.start());
    ASSERT_TRUE(waitForIdleWorkers(2));

    std::vector<std::unique_ptr<Client>> attackers;
    // Thirty connections, ten of each kind: one that sends nothing, one whose head has no end, and
    // a POST that declares 5000 bytes and sends only "a=".
    for (int i = 0; i < 30; ++i) {
        attackers.emplace_back(new Client(port_));
        ASSERT_TRUE(attackers.back()->connected());
        switch (i % 3) {
            // Sends nothing.
            case 0: break;  // connects and sends nothing
            // The head lacks its end.
            case 1: attackers.back()->send("GET /slow-head HTTP/1.1\r\nX-a: "); break;
            // Only "a=" of the declared 5000 bytes is sent.
            case 2: attackers.back()->send("POST /slow-body HTTP/1.1\r\nContent-Length: 5000\r\n\r\na="); break;
        }
    }
    // All 30 must be open before the probes, so each probe meets all of them at once.
    ASSERT_TRUE(connector_.waitForOpenCount(30, 5000));
    for (int round = 0; round < 3; ++round) {
        // Indices 1, 4, 7 and so on hold the unfinished heads, and each round gives them one more
        // byte while keeping them unfinished.
        for (size_t i = 1; i < attackers.size(); i += 3) attackers[i]->send("b");
        Client probe(port_, "127.0.0.2");
        probe.send("GET /probe HTTP/1.1\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 200 OK", statusLine(probe.readUntilClosed(5000))) << "round " << round;
        // Both workers are idle again after each probe, so none of the 30 connections holds one.
        EXPECT_TRUE(waitForIdleWorkers(2));
    }
    // Three probes made three requests; none of the 30 connections reached the pipeline.
    EXPECT_EQ(3u, pipeline_.seen().size());

    attackers.clear();
    // Destroying the clients closes their sockets, and the connector must let go of all 30 before
    // it stops.
    EXPECT_TRUE(connector_.waitForOpenCount(0, 5000));
    connector_.stop();
    EXPECT_EQ(descriptorsBefore, openDescriptors());
}

TEST_F(HttpConnectorTest, StopReturnsWhileAClientIsHalfwayThroughItsRequest) {
    setInt("clientTimeout", 20000);
    ASSERT_TRUE(connector_.start());
    Client half(port_);
    half.send("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(connector_.waitForOpenCount(1, 5000));
    // With a client time-out of 20000, stop() must not wait for the unfinished request to time
    // out.
    const auto start = Clock::now();
    connector_.stop();
    EXPECT_LT(millisecondsSince(start), 10000);
    EXPECT_FALSE(connector_.isStarted());
    // After stop() the port accepts no connection, and the server closes the half-sent request.
    EXPECT_FALSE(Client(port_).connected());
    bool closed = false;
    half.readUntilClosed(5000, &closed);
    EXPECT_TRUE(closed);
    // Started again, it serves again.
    ASSERT_TRUE(connector_.start());
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(exchange("GET / HTTP/1.1\r\n\r\n")));
}

TEST_F(HttpConnectorTest, EmptyServerAddressListensOnEveryAddress) {
    setString("serverAddress", "");
    ASSERT_TRUE(connector_.start());
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(exchange("GET / HTTP/1.1\r\n\r\n")));
    // Stopped in between, so the second start can bind the same port again.
    connector_.stop();

    setString("serverAddress", "0.0.0.0");
    ASSERT_TRUE(connector_.start());
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(exchange("GET / HTTP/1.1\r\n\r\n")));
}

TEST_F(HttpConnectorTest, ReportsWhyItCannotStart) {
    // A .invalid name never resolves, so start() fails before it binds.
    setString("serverAddress", "no-such-host.invalid");
    EXPECT_FALSE(connector_.start());
    EXPECT_TRUE(log_.contains("HttpConnector", "Invalid server address"));

    // 65536 + port would wrap to the test's own port if it were cut to 16 bits.
    setString("serverAddress", "127.0.0.1");
    setInt("serverPort", 65536 + port_);
    EXPECT_FALSE(connector_.start());
    EXPECT_TRUE(log_.contains("HttpConnector", "Invalid server port"));
    // Back to the free port for the bind check below.
    setInt("serverPort", port_);

    // The failed starts above left nothing listening on the port.
    Client occupant(port_);  // nothing listens yet
    EXPECT_FALSE(occupant.connected());
    HttpConnector first(pipeline_);
    ASSERT_TRUE(first.start());
    // first holds the port, so this start() cannot bind and leaves the connector stopped.
    EXPECT_FALSE(connector_.start());
    EXPECT_FALSE(connector_.isStarted());
    EXPECT_TRUE(log_.contains("HttpConnector", "Could not bind at server address"));
    first.stop();
}

namespace {

// A certificate and a pass-phrase-protected key, made once for the TLS tests.
class TlsFiles {
public:
    // The key is protected with "open sesame", which SetUp passes as sslCertificateKeyPassword.
    TlsFiles() {
        CertificateSubject subject;
        subject.passphrase = "open sesame";
        // made stays false if the files could not be created, and SetUp then stops every TLS test.
        made = makeSelfSignedCertificate(certificateFilesIn(dir.path()), subject);
    }
    std::string certificate() const { return dir.file("cert.pem"); }
    std::string key() const { return dir.file("key.pem"); }

    TempDir dir;
    bool made = false;
};

// A TLS client that does not check the server's certificate; every wait is bounded.
class TlsClient {
public:
    // `context` (not owned) replaces a default client context of the client's own.
    explicit TlsClient(int port, SSL_CTX* context = nullptr)
        : client_(port), owned_(context ? nullptr : SSL_CTX_new(TLS_client_method())), context_(context ? context : owned_) {
        if (!client_.connected()) return;
        // 5 s on each read and write, so a stalled server makes the exchange fail instead of
        // hanging.
        timeval timeout{5, 0};
        setsockopt(client_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(client_.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, client_.fd());
        // connected_ is true only after a completed handshake.
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (owned_) SSL_CTX_free(owned_);
    }

    bool connected() const { return connected_; }

    std::string exchange(const std::string& request) {
        // An empty string when the handshake failed or the write did not go through.
        if (!connected_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
        std::string response;
        char buffer[4096];
        // Reads until SSL_read returns 0 or less: at the server's close, on an error or at the 5 s
        // time-out.
        for (int count; (count = SSL_read(ssl_, buffer, sizeof(buffer))) > 0;) response.append(buffer, count);
        return response;
    }

private:
    Client client_;
    // Declared before context_, so it is set first and context_ can fall back to it; only a
    // context made here is freed.
    SSL_CTX* owned_;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
};

class HttpConnectorTlsTest : public HttpConnectorTest {
protected:
    // The certificate is made once for the whole suite and deleted after its last test.
    static void SetUpTestSuite() { files_ = new TlsFiles; }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    // The base SetUp runs first and builds a fresh config, and the TLS settings are then added on
    // top of it.
    void SetUp() override {
        HttpConnectorTest::SetUp();
        ASSERT_TRUE(files_->made) << "openssl could not make the test certificate";
        config_->setBool("httpServer.connector.sslEnabled", true);
        setString("sslCertificateFile", files_->certificate());
        setString("sslCertificateKeyFile", files_->key());
        setString("sslCertificateKeyPassword", "open sesame");
    }

    static TlsFiles* files_;
};

// Out-of-class definition of the static member.
TlsFiles* HttpConnectorTlsTest::files_ = nullptr;

}  // namespace

TEST_F(HttpConnectorTlsTest, ServesARequestOverTls) {
    ASSERT_TRUE(connector_.start());
    EXPECT_TRUE(connector_.isSslEnabled());
    TlsClient client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nserved /secure",
              client.exchange("GET /secure HTTP/1.1\r\n\r\n"));
}

// The TLS set-up stands apart from the connector: a client context of its own talks to the server.
TEST_F(HttpConnectorTlsTest, AClientContextOfTheTlsSetUpTalksToTheServer) {
    ASSERT_TRUE(connector_.start());
    // context()->context() gives the raw SSL_CTX that TlsClient uses without owning it; the
    // unique_ptr keeps it alive.
    const std::unique_ptr<TlsContext> context = TlsContext::makeClient();
    ASSERT_NE(nullptr, context->context()->context());
    TlsClient client(port_, context->context()->context());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nserved /client",
              client.exchange("GET /client HTTP/1.1\r\n\r\n"));
    // A client loads a certificate of its own the same way, and hears the same faults.
    EXPECT_EQ(TlsContext::Result::kReady,
              context->useCertificate(files_->certificate(), files_->key(), "open sesame"));
    // A wrong pass phrase is reported as an invalid key and a missing file as an invalid
    // certificate.
    EXPECT_EQ(TlsContext::Result::kInvalidKey,
              context->useCertificate(files_->certificate(), files_->key(), "open barley"));
    EXPECT_EQ(TlsContext::Result::kInvalidCertificate,
              context->useCertificate(files_->dir.file("missing.pem"), files_->key(), "open sesame"));
}

TEST_F(HttpConnectorTlsTest, ReadsAPostBodyLongerThanTheReceiveBuffer) {
    // One TLS record holds the whole request; the receives take it in small pieces, most of them
    // from what the TLS layer has already decrypted rather than from the socket.
    setInt("bufferSize", 64);
    // With 64-byte receives the 306-byte body ("a=", 300 x's, "&b=2") takes at least five reads.
    ASSERT_TRUE(connector_.start());
    const std::string body = "a=" + std::string(300, 'x') + "&b=2";
    TlsClient client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(client.exchange("POST /form HTTP/1.1\r\nContent-Length: " +
                                                         std::to_string(body.size()) + "\r\n\r\n" + body)));
    ASSERT_EQ(1u, pipeline_.seen().size());
    // Both parameters arrived whole: all 300 x's under a, then b=2.
    EXPECT_EQ("a=" + std::string(300, 'x') + ";b=2;", pipeline_.seen()[0].parameters);
}

TEST_F(HttpConnectorTlsTest, WrongPassPhraseOrMissingCertificateFailsTheStart) {
    setString("sslCertificateKeyPassword", "open barley");
    // Each failed start logs its reason and leaves the port closed.
    EXPECT_FALSE(connector_.start());
    EXPECT_TRUE(log_.contains("HttpConnector", "Invalid SSL certificate key"));
    EXPECT_FALSE(Client(port_).connected());

    setString("sslCertificateKeyPassword", "open sesame");
    setString("sslCertificateFile", files_->dir.file("missing.pem"));
    EXPECT_FALSE(connector_.start());
    EXPECT_TRUE(log_.contains("HttpConnector", "Invalid SSL certificate file"));
    EXPECT_FALSE(Client(port_).connected());
}

TEST_F(HttpConnectorTlsTest, ASilentClientDoesNotHoldUpOthers) {
    setInt("clientTimeout", 10000);
    ASSERT_TRUE(connector_.start());
    // A plain TCP connection that never starts a handshake.
    Client silent(port_);
    ASSERT_TRUE(silent.connected());
    const auto start = Clock::now();
    TlsClient client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(client.exchange("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_LT(millisecondsSince(start), 5000);  // well before the silent client times out
}

TEST_F(HttpConnectorTlsTest, ClosesPlainHttpSentToTheTlsPort) {
    ASSERT_TRUE(connector_.start());
    Client plain(port_);
    plain.send("GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    const std::string received = plain.readUntilClosed(5000, &closed);
    EXPECT_TRUE(closed);
    // No HTTP answer, since the bytes never got past the TLS layer to the request parser.
    EXPECT_EQ(std::string::npos, received.find("HTTP/")) << received;
    EXPECT_TRUE(pipeline_.seen().empty());
    // The connector still serves TLS afterwards.
    TlsClient client(port_);
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(client.exchange("GET / HTTP/1.1\r\n\r\n")));
}

TEST_F(HttpConnectorTlsTest, HalfHandshakesHoldNoWorkerAndEndAtClientTimeout) {
    // 1500, so the ten unfinished handshakes end well within each 10000 ms read below.
    setInt("clientTimeout", 1500);
    ASSERT_TRUE(connector_.start());
    std::vector<std::unique_ptr<Client>> halfway;
    for (int i = 0; i < 10; ++i) {
        halfway.emplace_back(new Client(port_));
        halfway.back()->send(std::string("\x16\x03\x01\x00\xff\x01\x00", 7));  // the start of a ClientHello
    }
    // All ten are open before the probe, so the probe is served while they are held.
    ASSERT_TRUE(connector_.waitForOpenCount(10, 5000));
    TlsClient probe(port_);
    ASSERT_TRUE(probe.connected());
    EXPECT_EQ("HTTP/1.1 200 OK", statusLine(probe.exchange("GET /probe HTTP/1.1\r\n\r\n")));
    for (auto& client : halfway) {
        bool closed = false;
        // Each one is closed with no bytes sent back.
        EXPECT_EQ("", client->readUntilClosed(10000, &closed));
        EXPECT_TRUE(closed);
    }
}
