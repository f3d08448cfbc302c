#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/Singleton.h"
#include "dlna/DlnaHandler.h"
#include "dlna/EventPublisher.h"
#include "dlna/SsdpServer.h"
#include "http/HttpServer.h"

// The network media server: while the HTTP server runs and "dlna.enabled" is set with an account
// named, it serves "/upnp/" through the HTTP server and takes part in discovery. Created by the
// start-up after the HTTP server, whose starts and stops it follows.
class DlnaServer : public Singleton<DlnaServer>, public HttpServerListener {
public:
    // The device's uuid, made once and kept in the home.
    static constexpr const char* kUuidFile = "conf/mediaserver-uuid";

    DlnaServer();
    ~DlnaServer() override;

    void serverStarted(const Event&) override;
    void serverStopped(const Event&) override;

    bool isRunning() const;

    // "Zunacast on <host name>".
    static std::string defaultFriendlyName();
    // Reads the uuid from the home, making it the first time; empty when it cannot be kept.
    static std::string deviceUuid();

private:
    void start();
    void stop();

    mutable std::mutex mutex_;
    std::shared_ptr<DlnaHandler> handler_;
    SsdpServer ssdp_;
    EventPublisher events_;
};
