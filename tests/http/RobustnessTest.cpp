// Hostile clients against the real server, a few dozen sockets at a time: silent connections, heads
// and bodies that trickle in, connections beyond the per-address cap, TLS handshakes left half-way.
// While they hold their sockets, a client from another address (127.0.0.2) logs on and is served
// through the whole pipeline, and no hostile socket holds a worker; once they are gone the process
// holds the descriptors it held before.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr int kWorkers = 2;

size_t openDescriptors() {
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder)) ++count;
        closedir(folder);
    }
    return count;
}

// A raw loopback connection from 127.0.0.1, driven by hand.
class Hostile {
public:
    Hostile(int port, const std::string& opening) : port_(port), opening_(opening) { open(); }
    ~Hostile() {
        if (fd_ >= 0) ::close(fd_);
    }
    Hostile(const Hostile&) = delete;
    Hostile& operator=(const Hostile&) = delete;

    bool connected() const { return fd_ >= 0; }

    // One more byte of the trickle; a connection the server has closed is opened again first.
    void trickle() {
        if (closedByServer()) {
            ::close(fd_);
            open();
        }
        if (fd_ >= 0) ::send(fd_, "a", 1, MSG_NOSIGNAL);
    }

    // Whether the server closed the connection, waiting at most `waitMilliseconds` for it; what it
    // said before is added to `answer`.
    bool closedByServer(std::string* answer = nullptr, int waitMilliseconds = 0) {
        if (fd_ < 0) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd poller{fd_, POLLIN, 0};
            if (::poll(&poller, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
            char buffer[1024];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) return true;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
            if (got > 0 && answer) answer->append(buffer, static_cast<size_t>(got));
        }
    }

private:
    void open() {
        fd_ = connectTo(port_);
        if (fd_ >= 0 && !opening_.empty()) ::send(fd_, opening_.data(), opening_.size(), MSG_NOSIGNAL);
    }

    const int port_;
    const std::string opening_;
    int fd_ = -1;
};

class Robustness : public ServerFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        writeUsers(userXml(kAliceGuid, "alice", "secret"));
        SiteXml root;
        root.name = "root";
        root.root = "www";
        writeSites({root});
        writeHomeFile("www/index.html", "served");

        Settings settings;
        settings.maxWorkers = kWorkers;
        settings.clientTimeout = 10000;  // the hostile sockets outlast the test's rounds
        if (GetParam()) {
            useTls(settings);
            if (HasFatalFailure()) return;
        }
        startServer(settings);
    }

    void TearDown() override { stopServer(); }

    // A log-on and a page from another address, as a user beside the attack would ask for it.
    HttpReply probe() {
        const std::string request =
            "GET /index.html HTTP/1.1\r\nHost: localhost\r\n" + basicAuthorization("alice", "secret") + "\r\n";
        return GetParam() ? tlsExchange(port_, request, nullptr, "127.0.0.2") : exchange(port_, request, "127.0.0.2");
    }

    static HttpConnector& connector() { return HttpServer::instance()->getConnector(); }
    static bool workersIdle() {
        return connector().waitForCounts([](size_t, size_t idle) { return idle == kWorkers; }, 5000);
    }
};

}  // namespace

TEST_P(Robustness, HostileClientsLeaveTheServerToOthersAndGiveBackTheirDescriptors) {
    ASSERT_EQ(200, probe().status);  // opens what the server opens lazily for a log-on
    ASSERT_TRUE(connector().waitForOpenCount(0, 5000));
    const size_t descriptorsBefore = openDescriptors();

    // 30 held sockets from 127.0.0.1, under its cap of 32 open connections.
    std::vector<std::unique_ptr<Hostile>> hostile;
    std::vector<Hostile*> trickling;
    for (int i = 0; i < 30; ++i) {
        std::string opening;
        if (GetParam()) {
            // Two thirds stop inside the ClientHello; the rest never begin.
            if (i % 3 != 0) opening = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        } else if (i % 3 == 1) {
            opening = "GET /index.html HTTP/1.1\r\nX-Slow: ";
        } else if (i % 3 == 2) {
            opening = "POST /index.html HTTP/1.1\r\nContent-Length: 5000\r\n\r\na=";
        }
        hostile.push_back(std::make_unique<Hostile>(port_, opening));
        ASSERT_TRUE(hostile.back()->connected());
        if (!GetParam() && i % 3 != 0) trickling.push_back(hostile.back().get());
    }
    ASSERT_TRUE(connector().waitForOpenCount(30, 5000));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (Hostile* client : trickling) client->trickle();
        // A burst of ten more from the same address: two fit under its cap, the others are closed
        // at once without a byte.
        std::vector<std::unique_ptr<Hostile>> burst;
        for (int i = 0; i < 10; ++i) burst.push_back(std::make_unique<Hostile>(port_, "GET /index.html HTTP/1.1\r\n"));
        int closedSilently = 0;
        for (int wait = 0; wait < 250 && closedSilently < 8; ++wait) {
            closedSilently = 0;
            for (auto& client : burst) {
                std::string answer;
                if (client->closedByServer(&answer) && answer.empty()) ++closedSilently;
            }
            if (closedSilently < 8) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(closedSilently, 8);

        const HttpReply reply = probe();
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ("served", reply.body);
        EXPECT_TRUE(workersIdle()) << "a hostile socket holds a worker";
    }
    for (auto& client : hostile) EXPECT_FALSE(client->closedByServer()) << "closed before its time-out";

    hostile.clear();
    EXPECT_TRUE(connector().waitForOpenCount(0, 10000));
    EXPECT_EQ(descriptorsBefore, openDescriptors());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Robustness, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });
