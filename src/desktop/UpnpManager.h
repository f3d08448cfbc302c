#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One port forwarding this process asked the router for.
struct PortMapping {
    std::string protocol;
    std::string description;
    std::string internalClient;  // as configured; "0.0.0.0" stands for this computer's LAN address
    int port = 0;                // external and internal port alike

    bool sameTarget(const PortMapping& other) const { return protocol == other.protocol && port == other.port; }
};

// The router's port mappings made by this window: the list of what was mapped and not yet removed
// (in creation order) and the external address the router reported last.
//
// Talking to the router can block for seconds (discovery alone takes four when there is no router),
// so the window hands its requests to one worker thread, which runs them in the order asked. The
// list and the address are guarded by a mutex; the operations themselves may be called directly
// from any one thread (tests do).
class UpnpManager {
public:
    static constexpr const char* kCategory = "StatusTab";

    // `gatewayUrl`: the gateway's root description URL; empty to find it by discovery.
    explicit UpnpManager(std::string gatewayUrl = std::string());
    ~UpnpManager();  // finish()
    UpnpManager(const UpnpManager&) = delete;
    UpnpManager& operator=(const UpnpManager&) = delete;

    // {"TCP", "Zunacast", address, port}.
    static PortMapping serverMapping(const std::string& address, int port);

    // Creates the mapping on the router unless the list already holds one for the same protocol
    // and port; one retry when the router refuses; then asks for the external address.
    bool addPortMapping(const PortMapping& mapping);
    // Removes the mapping from the router; on success every listed record for it is dropped.
    bool removePortMapping(const PortMapping& mapping);
    // Tries every listed mapping; true only when all were removed.
    bool removeAllPortMappings();
    std::string getExternalAddress() const;
    bool hasPortMappings() const;
    std::vector<PortMapping> getPortMappings() const;

    // Queued on the worker, with their log lines: the mapping for the server (after a start) and
    // the removal of every listed mapping (after a stop; nothing at all when the list is empty).
    void queueServerMapping(const std::string& address, int port);
    void queueRemoval();
    // Runs `operation` on the worker after everything queued before it.
    void queue(std::function<void()> operation);
    // Waits for the queued operations to end, then stops the worker. Later requests run at once on
    // the caller's thread.
    void finish();

private:
    void run();
    void createServerMapping(const std::string& address, int port);
    void removeMappings();

    const std::string gatewayUrl_;

    mutable std::mutex mutex_;  // guards the list and the external address
    std::vector<PortMapping> mappings_;
    std::string externalAddress_;

    std::mutex queueMutex_;  // guards the queue and stopping_
    std::condition_variable queued_;
    std::deque<std::function<void()>> operations_;
    bool stopping_ = false;
    std::thread worker_;
};
