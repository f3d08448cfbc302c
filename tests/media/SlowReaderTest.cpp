// Clients that read a long transfer slowly, or stop reading, over plain HTTP and TLS: a stream by
// hash through the share handler and a static file through the default handler. A reader that
// keeps taking bytes gets the whole file however long it takes; one that stops is cut off and its
// worker is free again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "ServerFixture.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "http/HttpConnector.h"
#include "http/HttpServer.h"
#include "media/ShareManager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClientTimeout = 1000;  // milliseconds
constexpr int kWorkers = 4;
// Read at 256 KB/s, this takes about four client time-outs, far more than the socket buffers hold
// in between (the reader's receive buffer is kept small).
constexpr size_t kFileBytes = 3 << 19;
constexpr size_t kReaderBytesPerSecond = 256 * 1024;
constexpr int kReaderBufferBytes = 16 * 1024;
constexpr int kSegmentBytes = 1460;

// Every byte differs from its neighbours in a way that shows a lost or repeated piece.
std::string fileContent() {
    std::string content(kFileBytes, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i / 7 + i) % 26);
    return content;
}

// One loopback connection with a small receive buffer, plain or TLS, that reads its reply at a
// chosen pace. Every read is bounded by a socket time-out.
class Reader {
public:
    Reader(int port, bool tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReaderBufferBytes, sizeof kReaderBufferBytes);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &kSegmentBytes, sizeof kSegmentBytes);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return;
        if (tls) {
            context_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(context_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) return;
        }
        connected_ = true;
    }
    ~Reader() {
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool request(const std::string& text) {
        if (!connected_) return false;
        return ssl_ ? SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size())
                    : ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Reads at most `bytesPerSecond` (0: as fast as the bytes come) until the server closes, a
    // read fails or `limit` passes. True when the server closed the connection.
    bool read(size_t bytesPerSecond, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        const auto start = Clock::now();
        while (Clock::now() < end) {
            if (bytesPerSecond > 0) {
                // Ahead of the pace: wait until the bytes taken so far are due.
                const auto due = start + std::chrono::milliseconds(taken_ * 1000 / bytesPerSecond);
                if (due > Clock::now()) std::this_thread::sleep_until(std::min(due, end));
            }
            char buffer[4096];
            const int got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                                 : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
            if (got <= 0) return closedBy(got);
            received_.append(buffer, static_cast<size_t>(got));
            taken_ += static_cast<size_t>(got);
        }
        return false;
    }

    // Reads the first bytes of the reply and then nothing more.
    bool readHead() {
        char buffer[1024];
        const int got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                             : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
        if (got <= 0) return false;
        received_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    HttpReply reply() const { return parseReply(received_); }

private:
    // Whether a read that returned `got` (0 or less) saw the server close, not a time-out.
    bool closedBy(int got) {
        if (!ssl_) return got == 0;
        // A close without the notification, even inside a record cut short, ends the stream too;
        // only the receive time-out is not a close.
        return SSL_get_error(ssl_, got) != SSL_ERROR_SYSCALL || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    std::string received_;
    size_t taken_ = 0;
};

class SlowReader : public ServerFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        content_ = fileContent();
        writeHomeFile("media/long.txt", content_);
        writeHomeFile("www/long.txt", content_);
        writeUsers(userXml(kAliceGuid, "alice", "secret"));
        SiteXml root;
        root.name = "root";
        root.root = "www";
        writeSites({root});
        writeHomeFile("conf/shares.xml",
                      "<shares><share><guid>11111111-0000-1000-8000-000000000001</guid><dbId>0</dbId><name>Media</name>"
                      "<path>" + home_.path() + "/media</path><autoIndex>false</autoIndex>"
                      "<autoIndexInterval>60</autoIndexInterval><lastIndexedTime>0</lastIndexedTime><permissions>"
                      "<permission><userGuid>" + std::string(kAliceGuid) + "</userGuid><groupGuid></groupGuid>"
                      "<remoteAddress></remoteAddress><allowed>true</allowed></permission></permissions></share></shares>");

        Settings settings;
        settings.clientTimeout = kClientTimeout;
        settings.maxWorkers = kWorkers;
        settings.requestHandlers =
            "<requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>";
        if (GetParam()) {
            useTls(settings);
            if (HasFatalFailure()) return;
        }
        startServer(settings);
        if (HasFatalFailure()) return;
        for (int i = 0; i < 1500 && hash_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ScopedConnection connection("index", ConnectionMode::kShared);
            const std::string where = " FROM [items] WHERE path='" + home_.path() + "/media/long.txt'";
            if (connection && connection->executeInt64("SELECT COUNT(*)" + where) == 1)
                hash_ = connection->executeString("SELECT hash" + where);
        }
        ASSERT_FALSE(hash_.empty()) << "the share was not indexed";
    }

    void TearDown() override { stopServer(); }

    std::string requestFor(const std::string& uri) const {
        return "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + basicAuthorization("alice", "secret") + "\r\n";
    }

    std::vector<std::string> uris() const { return {"/share/" + hash_, "/long.txt"}; }

    static size_t busyWorkers() {
        return kWorkers - HttpServer::instance()->getConnector().getIdleWorkerCount();
    }

    std::string content_;
    std::string hash_;
};

}  // namespace

TEST_P(SlowReader, AReaderThatKeepsTakingBytesGetsTheWholeFile) {
    // Both transfers at once: each holds a worker for about four client time-outs.
    std::vector<std::unique_ptr<Reader>> readers;
    for (const std::string& uri : uris()) {
        readers.push_back(std::make_unique<Reader>(port_, GetParam()));
        ASSERT_TRUE(readers.back()->request(requestFor(uri))) << uri;
    }
    std::vector<std::future<bool>> done;
    for (auto& reader : readers)
        done.push_back(std::async(std::launch::async, [&reader] {
            return reader->read(kReaderBytesPerSecond, std::chrono::seconds(30));
        }));
    // Two time-outs in, the server still waits for the readers: the pace, not the socket buffers,
    // sets the end (the kernel may buffer more for one of them, hardly for both).
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kClientTimeout));
    EXPECT_GE(busyWorkers(), 1u);

    for (size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(uris()[i]);
        EXPECT_TRUE(done[i].get()) << "the reader gave up before the server closed";
        const HttpReply reply = readers[i]->reply();
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ(content_.size(), reply.body.size());
        EXPECT_TRUE(reply.body == content_) << "the body differs from the file";
    }
}

TEST_P(SlowReader, AReaderThatStopsIsCutOffAndItsWorkerFreed) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (const std::string& uri : uris()) {
        readers.push_back(std::make_unique<Reader>(port_, GetParam()));
        ASSERT_TRUE(readers.back()->request(requestFor(uri))) << uri;
        ASSERT_TRUE(readers.back()->readHead()) << uri;
    }
    // Neither reader takes another byte; the sends make no progress and give up.
    auto& connector = HttpServer::instance()->getConnector();
    EXPECT_TRUE(connector.waitForCounts([](size_t, size_t idle) { return idle == kWorkers; }, 10 * kClientTimeout))
        << busyWorkers() << " workers still busy";
    EXPECT_TRUE(connector.waitForOpenCount(0, 10 * kClientTimeout));

    // What the socket buffers held still arrives, then the close: never the whole file.
    for (size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(uris()[i]);
        EXPECT_TRUE(readers[i]->read(0, std::chrono::seconds(10))) << "the connection was not closed";
        const HttpReply reply = readers[i]->reply();
        EXPECT_EQ(200, reply.status);
        EXPECT_LT(reply.body.size(), content_.size());
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SlowReader, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });
