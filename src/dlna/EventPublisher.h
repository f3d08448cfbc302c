#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// UPnP eventing for the two services: subscriptions (SUBSCRIBE, renewal, UNSUBSCRIBE) and the
// NOTIFY messages, the first with the current values at once, then SystemUpdateID whenever the
// library changes (at most every two seconds). Notices go only to the address that subscribed,
// and subscriptions are bounded in number, in all and per address.
class EventPublisher {
public:
    static constexpr size_t kMaxSubscriptions = 64;
    static constexpr size_t kMaxPerAddress = 8;
    static constexpr int kMinTimeout = 60;     // seconds
    static constexpr int kMaxTimeout = 1800;
    static constexpr int kModerationMs = 2000;  // between two notices of a changing value

    // The evented variables of a service by name, as they are now.
    using State = std::function<std::vector<std::pair<std::string, std::string>>()>;
    // A number that changes whenever the library does.
    using Revision = std::function<uint64_t()>;

    EventPublisher() = default;
    ~EventPublisher();
    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;

    // `changing` names the service whose state follows `revision`.
    void start(std::map<std::string, State> services, const std::string& changing, Revision revision);
    void stop();

    struct Answer {
        int status = 200;
        std::string sid;
        int timeout = 0;
    };
    // A SUBSCRIBE: a new subscription (callback and nt) or a renewal (sid); the headers as received.
    Answer subscribe(const std::string& service, const std::string& address, const std::string& callback,
                     const std::string& nt, const std::string& sid, const std::string& timeout);
    // An UNSUBSCRIBE: 200, or 412 for an unknown subscription.
    int unsubscribe(const std::string& service, const std::string& sid);

    // The first callback URL of `header` ("<http://...>") that points at `address`; false when none.
    static bool readCallback(const std::string& header, const std::string& address, std::string& host, int& port,
                             std::string& path);

private:
    using Clock = std::chrono::steady_clock;
    struct Subscription {
        std::string service, address, host, path;
        int port = 0;
        uint32_t sequence = 0;
        Clock::time_point expires;
        Clock::time_point firstAt;  // the first notice, just after the answer to SUBSCRIBE
        bool initialSent = false;
    };
    struct Notice {
        std::string sid, host, path;
        int port = 0;
        uint32_t sequence = 0;
        std::vector<std::pair<std::string, std::string>> values;
    };

    void run();
    static void send(const Notice& notice);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
    std::map<std::string, State> services_;
    std::string changing_;
    Revision revision_;
    std::map<std::string, Subscription> subscriptions_;  // by sid
};
