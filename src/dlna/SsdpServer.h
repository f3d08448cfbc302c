#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlna/NetworkRule.h"
#include "dlna/SsdpMessage.h"

// Discovery on the local network: announces the device on 239.255.255.250:1900 when it starts
// (and again before the announcement's max-age runs out), says goodbye when it stops, and answers
// searches from admitted addresses after their random delay. Answers are bounded: a few searches a
// second from one address, a fixed number waiting in all; what exceeds that is dropped.
class SsdpServer {
public:
    struct Settings {
        Ssdp::Device device;
        std::string networks;
        std::string scheme = "http";
        int httpPort = 0;
        // The address the HTTP server listens on; empty or "0.0.0.0": every interface.
        std::string httpAddress;
        int maxAge = 1800;
        int port = Ssdp::kPort;  // tests move it off the well-known port
    };

    static constexpr size_t kMaxWaitingAnswers = 128;
    static constexpr int kSearchesPerAddress = 5;  // burst; one more each second

    SsdpServer() = default;
    ~SsdpServer();
    SsdpServer(const SsdpServer&) = delete;
    SsdpServer& operator=(const SsdpServer&) = delete;

    // False (and logged) when the socket cannot be had.
    bool start(const Settings& settings);
    // Says goodbye and ends the thread.
    void stop();
    bool isRunning() const { return thread_.joinable(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        Clock::time_point due;
        sockaddr_in to;
        std::string datagram;
    };
    struct Bucket {
        double tokens = kSearchesPerAddress;
        Clock::time_point last;
    };

    void run();
    void receive();
    void announce(bool alive);
    bool admitSearch(uint32_t address, Clock::time_point now);
    std::string location(const std::string& address) const;
    // The interfaces to announce on and listen at: those the rule admits (and the HTTP server's own
    // address when it is bound to one).
    std::vector<std::string> interfaces() const;

    Settings settings_;
    NetworkRule networks_{""};
    std::string server_;
    int socket_ = -1;
    int wake_ = -1;  // an eventfd that ends the thread's wait
    std::thread thread_;
    std::vector<Waiting> waiting_;
    std::map<uint32_t, Bucket> buckets_;
    uint32_t seed_ = 0;
};
