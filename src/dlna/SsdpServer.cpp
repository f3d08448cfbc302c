/*
 * Runs SSDP discovery for the media server on its own thread. start opens one UDP socket on the
 * discovery port, joins the multicast group on each interface the network rule admits, and
 * launches run. run announces the device, reads searches and sends delayed answers until stop
 * signals an eventfd. A search must pass the network rule, the parser, a per-sender token bucket
 * and a cap on queued answers before a reply is scheduled. waiting_ and buckets_ are used only by
 * the thread while it runs, and stop joins it before clearing them.
 */
#include "dlna/SsdpServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Crypto.h"
#include "core/LogManager.h"
#include "dlna/Descriptions.h"
#include "dlna/LocalAddress.h"

namespace {
const char* const kCategory = "Dlna";
}

// Stopping here lets the thread send its final byebye and joins it before the members are
// destroyed.
SsdpServer::~SsdpServer() { stop(); }

std::string SsdpServer::location(const std::string& address) const {
    // A server bound to one address is reached there only.
    const bool bound = !settings_.httpAddress.empty() && settings_.httpAddress != "0.0.0.0";
    return settings_.scheme + "://" + (bound ? settings_.httpAddress : address) + ":" + std::to_string(settings_.httpPort) + Descriptions::kDescriptionPath;
}

bool SsdpServer::start(const Settings& settings) {
    stop();
    settings_ = settings;
    networks_ = NetworkRule(settings.networks);
    server_ = Descriptions::serverHeader();
    // The seed only spreads answer delays, so a clock value is used when randomBytes reports
    // failure.
    if (!randomBytes(&seed_, sizeof seed_)) seed_ = static_cast<uint32_t>(Clock::now().time_since_epoch().count());

    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (socket_ < 0 || wake_ < 0) {
        LOG_WARNING(kCategory, "Cannot open the discovery socket [%s]", std::strerror(errno));
        stop();
        return false;
    }
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<uint16_t>(settings_.port));
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        LOG_WARNING(kCategory, "Cannot listen for discovery on port %d [%s]", settings_.port, std::strerror(errno));
        stop();
        return false;
    }
    const unsigned char ttl = 2, loop = 1;
    ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    int joined = 0;
    for (const std::string& address : interfaces()) {
        ip_mreq membership{};
        ::inet_pton(AF_INET, Ssdp::kMulticastAddress, &membership.imr_multiaddr);
        ::inet_pton(AF_INET, address.c_str(), &membership.imr_interface);
        if (::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0)
            ++joined;
        else
            LOG_WARNING(kCategory, "Cannot join the discovery group on %s [%s]", address.c_str(), std::strerror(errno));
    }
    // start still returns true in this case, and the bound socket still receives searches sent to
    // it directly.
    if (joined == 0) LOG_WARNING(kCategory, "No network interface in the network rule can take part in discovery");
    LOG_INFO(kCategory, "Discovery started on port %d (%d interfaces)", settings_.port, joined);
    thread_ = std::thread([this] { run(); });
    return true;
}

void SsdpServer::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) {
            // The thread also ends at its next wake-up.
        }
        thread_.join();
    }
    // The sockets are closed only after the join, because the thread's last announce still sends
    // on socket_.
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
    socket_ = wake_ = -1;
    waiting_.clear();
    buckets_.clear();
}

void SsdpServer::announce(bool alive) {
    const std::vector<Ssdp::Target> targets = Ssdp::targets(settings_.device);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<uint16_t>(settings_.port));
    ::inet_pton(AF_INET, Ssdp::kMulticastAddress, &group.sin_addr);
    // Each interface gets its own pass: IP_MULTICAST_IF picks the outgoing interface, and LOCATION
    // names that interface's address.
    for (const std::string& address : interfaces()) {
        in_addr interface{};
        ::inet_pton(AF_INET, address.c_str(), &interface);
        ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        for (const Ssdp::Target& target : targets) {
            const std::string datagram = Ssdp::announcement(target, alive, location(address), server_, settings_.maxAge);
            ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        }
    }
}

std::vector<std::string> SsdpServer::interfaces() const {
    const bool bound = !settings_.httpAddress.empty() && settings_.httpAddress != "0.0.0.0";
    std::vector<std::string> chosen;
    for (const std::string& address : LocalAddress::multicastInterfaces()) {
        if (networks_.admits(address) && (!bound || address == settings_.httpAddress)) chosen.push_back(address);
    }
    return chosen;
}

bool SsdpServer::admitSearch(uint32_t address, Clock::time_point now) {
    // Past 1024 senders all buckets are dropped, which bounds memory but also resets senders that
    // stayed within their limit.
    if (buckets_.size() > 1024) buckets_.clear();  // a flood of senders starts everyone afresh
    auto [entry, made] = buckets_.try_emplace(address);
    Bucket& bucket = entry->second;
    if (!made) {
        const double seconds = std::chrono::duration<double>(now - bucket.last).count();
        // Refills one token per elapsed second, up to kSearchesPerAddress. For example, with 0.2
        // tokens left and 3 seconds passed, the bucket holds 3.2 if the cap allows, so the search
        // is admitted and 2.2 remain.
        bucket.tokens = std::min<double>(kSearchesPerAddress, bucket.tokens + seconds);
    }
    bucket.last = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

void SsdpServer::receive() {
    // The buffer is one byte over the limit, so a larger datagram is cut to kMaxDatagram + 1
    // bytes, which parse refuses.
    char buffer[Ssdp::kMaxDatagram + 1];
    // At most 64 datagrams are read per wake-up, so due answers and announcements are not held
    // back by a busy socket. Once the socket is drained, the non-blocking recvfrom returns an
    // error and the loop ends.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size =
            ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0) return;
        const uint32_t sender = ntohl(from.sin_addr.s_addr);
        if (!networks_.admits(sender)) continue;
        Ssdp::Request request;
        Ssdp::Search search;
        if (!Ssdp::parse(buffer, static_cast<size_t>(size), request) || !Ssdp::readSearch(request, false, search)) continue;
        const std::vector<Ssdp::Target> targets = Ssdp::matching(settings_.device, search.target);
        // Searches for nothing offered here are dropped before the token bucket, so they cost the
        // sender no tokens.
        if (targets.empty()) continue;
        const Clock::time_point now = Clock::now();
        if (!admitSearch(sender, now)) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        const std::string where = location(LocalAddress::towards(text));
        // One delay for the whole answer, somewhere within what the search allows.
        seed_ = seed_ * 1664525u + 1013904223u;
        // Uses the upper bits of the linear congruential state. For example, MX 3 gives one delay
        // of 0 to 2999 ms, shared by every target of this search.
        const int64_t delay = search.delaySeconds > 0 ? (seed_ >> 8) % (search.delaySeconds * 1000) : 0;
        for (const Ssdp::Target& target : targets) {
            if (waiting_.size() >= kMaxWaitingAnswers) break;
            waiting_.push_back({now + std::chrono::milliseconds(delay), from,
                                Ssdp::searchAnswer(target, where, server_, settings_.maxAge)});
        }
    }
}

void SsdpServer::run() {
    // Twice at once, as datagrams get lost, then again well before the max-age runs out.
    announce(false);
    announce(true);
    Clock::time_point nextAnnouncement = Clock::now() + std::chrono::milliseconds(300);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= nextAnnouncement) {
            announce(true);
            // For example, maxAge 1800 re-announces every 600 s, and maxAge 20 every 10 s, the
            // floor.
            nextAnnouncement = now + std::chrono::seconds(std::max(settings_.maxAge / 3, 10));
        }
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->due <= now) {
                ::sendto(socket_, it->datagram.data(), it->datagram.size(), 0, reinterpret_cast<sockaddr*>(&it->to),
                         sizeof it->to);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        Clock::time_point wakeAt = nextAnnouncement;
        for (const Waiting& waiting : waiting_) wakeAt = std::min(wakeAt, waiting.due);
        // The poll timeout runs to the next due answer or announcement, clamped to 0..60 s. A due
        // time already past gives 0, so the loop runs again at once.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait, 0, 60000)));
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & POLLIN) receive();
    }
    // Leaving the loop, whether by stop or by a poll error, sends byebye for every target.
    announce(false);
}
