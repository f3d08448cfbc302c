/*
 * Keeps the list of router mappings and the last external address under `mutex_`, and one worker
 * thread that runs queued closures in the order they were queued, under `queueMutex_`. Each router
 * operation builds a fresh `UpnpGateway`, so the gateway is found again for every call. The worker
 * starts in the constructor. `finish` sets `stopping_`, wakes the worker and joins it; the worker
 * first drains whatever was queued. After that, `queue` runs each new operation directly on the
 * caller's thread.
 */
#include "desktop/UpnpManager.h"

#include <algorithm>
#include <utility>

#include "core/LogManager.h"
#include "desktop/UpnpGateway.h"
#include "core/Version.h"

namespace {
constexpr const char* kAnyAddress = "0.0.0.0";
}  // namespace

UpnpManager::UpnpManager(std::string gatewayUrl) : gatewayUrl_(std::move(gatewayUrl)) {
    // The body runs after every member is built, so the worker never sees an unconstructed queue.
    worker_ = std::thread([this] { run(); });
}

// Joins before the members die, because queued closures capture `this`.
UpnpManager::~UpnpManager() { finish(); }

PortMapping UpnpManager::serverMapping(const std::string& address, int port) {
    return PortMapping{"TCP", Version::kProduct, address, port};
}

bool UpnpManager::addPortMapping(const PortMapping& mapping) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Matching is by protocol and port only, so a second request for the same port with
        // another address returns true without contacting the router. The lock is dropped before
        // the blocking gateway calls.
        if (std::any_of(mappings_.begin(), mappings_.end(),
                        [&](const PortMapping& listed) { return listed.sameTarget(mapping); }))
            return true;
    }
    UpnpGateway gateway(gatewayUrl_);
    if (!gateway.isOpen()) return false;
    // Every local address is no address a router can forward to: use ours as the router sees it.
    const std::string client = mapping.internalClient == kAnyAddress ? gateway.lanAddress() : mapping.internalClient;
    if (!gateway.addPortMapping(mapping.port, mapping.protocol, client, mapping.description) &&
        !gateway.addPortMapping(mapping.port, mapping.protocol, client, mapping.description))
        return false;
    // An empty answer leaves the address from an earlier mapping in place.
    const std::string external = gateway.externalAddress();
    std::lock_guard<std::mutex> lock(mutex_);
    mappings_.push_back(mapping);
    if (!external.empty()) externalAddress_ = external;
    return true;
}

bool UpnpManager::removePortMapping(const PortMapping& mapping) {
    UpnpGateway gateway(gatewayUrl_);
    // A closed gateway makes `deletePortMapping` return false. On success, records for that
    // protocol and port are dropped even if this exact record was never listed.
    if (!gateway.deletePortMapping(mapping.port, mapping.protocol)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    mappings_.erase(std::remove_if(mappings_.begin(), mappings_.end(),
                                   [&](const PortMapping& listed) { return listed.sameTarget(mapping); }),
                    mappings_.end());
    return true;
}

bool UpnpManager::removeAllPortMappings() {
    bool removed = true;
    // Iterates a copy, because `removePortMapping` erases from `mappings_`. Failures do not stop
    // the loop, and the failed records stay listed.
    for (const PortMapping& mapping : getPortMappings())
        if (!removePortMapping(mapping)) removed = false;
    return removed;
}

std::string UpnpManager::getExternalAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return externalAddress_;
}

bool UpnpManager::hasPortMappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !mappings_.empty();
}

std::vector<PortMapping> UpnpManager::getPortMappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappings_;
}

void UpnpManager::queueServerMapping(const std::string& address, int port) {
    // `address` is captured by value because the caller's string may be gone by the time the
    // worker runs.
    queue([this, address, port] { createServerMapping(address, port); });
}

void UpnpManager::queueRemoval() {
    queue([this] { removeMappings(); });
}

void UpnpManager::queue(std::function<void()> operation) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!stopping_) {
            operations_.push_back(std::move(operation));
            queued_.notify_one();
            return;
        }
    }
    // Runs outside the lock, so an operation that queues again does not deadlock.
    operation();
}

void UpnpManager::finish() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
        queued_.notify_one();
    }
    // The `joinable` check makes a second `finish`, such as the destructor after an explicit call,
    // a no-op.
    if (worker_.joinable()) worker_.join();
}

void UpnpManager::run() {
    for (;;) {
        std::function<void()> operation;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queued_.wait(lock, [this] { return stopping_ || !operations_.empty(); });
            // What was asked before the stop still runs.
            if (operations_.empty()) return;
            operation = std::move(operations_.front());
            operations_.pop_front();
        }
        // Runs without `queueMutex_`, so requests can still be queued while the router blocks.
        operation();
    }
}

void UpnpManager::createServerMapping(const std::string& address, int port) {
    if (!addPortMapping(serverMapping(address, port))) {
        LOG_INFO(kCategory, "Failed to create UPnP port mapping for %d", port);
        return;
    }
    LOG_INFO(kCategory, "Configured UPnP port mapping for %d", port);
    const std::string external = getExternalAddress();
    // The address may come from an earlier mapping if the router gave none this time.
    if (!external.empty()) LOG_INFO(kCategory, "External IP address: %s", external.c_str());
}

void UpnpManager::removeMappings() {
    if (!hasPortMappings()) return;
    if (removeAllPortMappings())
        LOG_INFO(kCategory, "Removed port mapping");
    else
        LOG_INFO(kCategory, "Failed to remove port mapping");
}
