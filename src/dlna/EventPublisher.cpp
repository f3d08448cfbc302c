/*
 * Keeps UPnP event subscriptions and delivers their NOTIFY messages from one background thread.
 * subscribe and unsubscribe change the subscription map under mutex_ from request threads. run is
 * started by start and joined by stop. It wakes at least every 500 ms, drops expired subscriptions
 * and sends each new subscription its first notice. When the revision has changed, it also
 * notifies the changing service's subscribers. Notices are built under the lock and sent after
 * releasing it.
 */
#include "dlna/EventPublisher.h"

#include <algorithm>
#include <cstdlib>

#include "core/Crypto.h"
#include "core/LogManager.h"
#include "dlna/NetworkRule.h"
#include "dlna/Soap.h"
#include "http/HttpClientRequest.h"
#include "http/HttpClientResponse.h"

namespace {
const char* const kCategory = "Dlna";

// Sixteen random bytes become 32 lowercase hex digits grouped 8-4-4-4-12 after "uuid:". The result
// is empty when no random bytes can be had, which subscribe answers with 500.
std::string newSid() {
    unsigned char bytes[16];
    if (!randomBytes(bytes, sizeof bytes)) return std::string();
    static const char* const kHex = "0123456789abcdef";
    std::string text = "uuid:";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// "Second-1800" or "infinite"; the bounds apply to both.
int readTimeout(const std::string& header) {
    // Anything but a "Second-" value of at most six digits, "infinite" included, gets the maximum,
    // and the result is then clamped. For example, "Second-30" gives 60 and "Second-7200" gives
    // 1800.
    int seconds = EventPublisher::kMaxTimeout;
    if (header.size() > 7 && header.compare(0, 7, "Second-") == 0) {
        const std::string digits = header.substr(7);
        if (digits.size() <= 6 && digits.find_first_not_of("0123456789") == std::string::npos) seconds = std::atoi(digits.c_str());
    }
    if (seconds < EventPublisher::kMinTimeout) seconds = EventPublisher::kMinTimeout;
    if (seconds > EventPublisher::kMaxTimeout) seconds = EventPublisher::kMaxTimeout;
    return seconds;
}
}  // namespace

EventPublisher::~EventPublisher() { stop(); }

bool EventPublisher::readCallback(const std::string& header, const std::string& address, std::string& host, int& port,
                                  std::string& path) {
    size_t at = 0;
    for (int urls = 0; urls < 8; ++urls) {
        const size_t open = header.find('<', at);
        if (open == std::string::npos) return false;
        const size_t close = header.find('>', open);
        if (close == std::string::npos) return false;
        at = close + 1;
        const std::string url = header.substr(open + 1, close - open - 1);
        if (url.compare(0, 7, "http://") != 0) continue;
        const size_t slash = url.find('/', 7);
        const std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        const size_t colon = authority.find(':');
        const std::string name = authority.substr(0, colon);
        int number = 80;
        if (colon != std::string::npos) {
            const std::string digits = authority.substr(colon + 1);
            if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            number = std::atoi(digits.c_str());
            if (number < 1 || number > 65535) continue;
        }
        uint32_t value = 0;
        // Notices go back to the subscriber only, never to an address it names for someone else.
        if (!NetworkRule::parseAddress(name, value) || name != address) continue;
        const std::string rest = slash == std::string::npos ? std::string("/") : url.substr(slash);
        // The path goes into the NOTIFY request line, where a CR, LF or space would break it. A
        // URL without a path gets "/".
        if (rest.size() > 1024 || rest.find_first_of("\r\n ") != std::string::npos) continue;
        host = name;
        port = number;
        path = rest;
        return true;
    }
    return false;
}

void EventPublisher::start(std::map<std::string, State> services, const std::string& changing, Revision revision) {
    // A second start replaces the earlier thread and its subscriptions rather than running two
    // threads.
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    services_ = std::move(services);
    changing_ = changing;
    revision_ = std::move(revision);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void EventPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No joinable thread means never started or already stopped, so repeated stops return
        // here.
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    // The join happens outside the lock, because run must take mutex_ to see stopping_.
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared only after the thread has ended, so a restart begins with no subscriptions or
    // sequence numbers carried over.
    subscriptions_.clear();
}

EventPublisher::Answer EventPublisher::subscribe(const std::string& service, const std::string& address,
                                                 const std::string& callback, const std::string& nt,
                                                 const std::string& sid, const std::string& timeout) {
    Answer answer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (services_.count(service) == 0) {
        answer.status = 404;
        return answer;
    }
    // Parsed before the renewal branch so a renewal's answer carries the granted timeout too.
    answer.timeout = readTimeout(timeout);
    if (!sid.empty()) {
        // A renewal names nothing else.
        if (!callback.empty() || !nt.empty()) {
            answer.status = 400;
            return answer;
        }
        const auto found = subscriptions_.find(sid);
        // A renewal must come from the same address for the same service. Otherwise, as with an
        // unknown or expired sid, the answer is 412.
        if (found == subscriptions_.end() || found->second.service != service || found->second.address != address) {
            answer.status = 412;
            return answer;
        }
        found->second.expires = Clock::now() + std::chrono::seconds(answer.timeout);
        answer.sid = sid;
        return answer;
    }
    Subscription subscription;
    if (nt != "upnp:event" || !readCallback(callback, address, subscription.host, subscription.port, subscription.path)) {
        answer.status = 412;
        return answer;
    }
    // Both limits are checked before adding: the 65th subscription overall, or the 9th from one
    // address, gets 503.
    size_t fromAddress = 0;
    for (const auto& entry : subscriptions_)
        if (entry.second.address == address) ++fromAddress;
    if (subscriptions_.size() >= kMaxSubscriptions || fromAddress >= kMaxPerAddress) {
        answer.status = 503;
        return answer;
    }
    answer.sid = newSid();
    if (answer.sid.empty()) {
        answer.status = 500;
        return answer;
    }
    subscription.service = service;
    subscription.address = address;
    subscription.expires = Clock::now() + std::chrono::seconds(answer.timeout);
    // The 200 ms delay lets the first notice reach the device after the answer to its SUBSCRIBE.
    // The notify_all below makes run shorten its wait to this moment instead of sleeping up to 500
    // ms.
    subscription.firstAt = Clock::now() + std::chrono::milliseconds(200);
    subscriptions_[answer.sid] = subscription;
    wake_.notify_all();  // the first notice goes out once this answer has
    return answer;
}

int EventPublisher::unsubscribe(const std::string& service, const std::string& sid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = subscriptions_.find(sid);
    // Unlike a renewal, the address is not compared; the sid and service alone pick the
    // subscription.
    if (found == subscriptions_.end() || found->second.service != service) return 412;
    subscriptions_.erase(found);
    return 200;
}

void EventPublisher::send(const Notice& notice) {
    // Property names are inserted as given and only values are escaped, so names must be valid
    // element names. A failed delivery is only logged and not retried.
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto& [name, value] : notice.values)
        body += "<e:property><" + name + ">" + Soap::escape(value) + "</" + name + "></e:property>";
    body += "</e:propertyset>";
    HttpClientRequest request(notice.host, notice.path, static_cast<uint16_t>(notice.port));
    request.setMethod("NOTIFY");
    request.setTimeout(2000);
    request.setHeader("NT", "upnp:event");
    request.setHeader("NTS", "upnp:propchange");
    request.setHeader("SID", notice.sid);
    request.setHeader("SEQ", std::to_string(notice.sequence));
    request.setBody(body, "text/xml; charset=\"utf-8\"");
    HttpClientResponse response;
    if (!request.execute(response))
        LOG_DEBUG(kCategory, "Event notice to %s:%d not delivered", notice.host.c_str(), notice.port);
}

void EventPublisher::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Starting from the current revision sends no change notice for the state at start. Backdating
    // lastChange lets the first real change go out at once.
    uint64_t seen = revision_ ? revision_() : 0;
    Clock::time_point lastChange = Clock::now() - std::chrono::milliseconds(kModerationMs);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            if (it->second.expires <= now)
                it = subscriptions_.erase(it);
            else
                ++it;
        }
        const uint64_t revision = revision_ ? revision_() : 0;
        // A change within kModerationMs of the last sent one leaves seen unchanged, so a later
        // pass picks it up. With changes at 0 s and 0.7 s, the second goes out on the first pass
        // at or after 2 s.
        const bool changed = revision != seen && now - lastChange >= std::chrono::milliseconds(kModerationMs);
        if (changed) {
            seen = revision;
            lastChange = now;
        }
        std::vector<Notice> notices;
        Clock::time_point wakeAt = now + std::chrono::milliseconds(500);
        // Each subscription gets its service's whole state once as its first notice, with sequence
        // 0. After that it gets notices only when the changing service's revision moves.
        for (auto& [sid, subscription] : subscriptions_) {
            const bool first = !subscription.initialSent;
            if (first && subscription.firstAt > now) {
                wakeAt = std::min(wakeAt, subscription.firstAt);
                continue;
            }
            if (!first && !(changed && subscription.service == changing_)) continue;
            subscription.initialSent = true;
            Notice notice{sid, subscription.host, subscription.path, subscription.port, subscription.sequence, {}};
            // services_ holds every service a subscription can name, since subscribe answers
            // others with 404.
            const State& state = services_[subscription.service];
            if (state) notice.values = state();
            // The next number, passing over 0 once it wraps.
            subscription.sequence = subscription.sequence == 0xffffffffu ? 1 : subscription.sequence + 1;
            notices.push_back(std::move(notice));
        }
        if (!notices.empty()) {
            // Sent without the lock, so that subscribing never waits for a slow device.
            lock.unlock();
            for (const Notice& notice : notices) send(notice);
            lock.lock();
            // The pass repeats at once without waiting, since subscriptions or the revision may
            // have changed while the lock was released.
            continue;
        }
        // Waits until the earliest pending first notice or at most 500 ms, waking early on
        // subscribe or stop.
        wake_.wait_until(lock, wakeAt);
    }
}
