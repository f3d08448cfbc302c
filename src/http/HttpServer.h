#pragma once

#include <boost/regex.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigListener.h"
#include "config/Settings.h"
#include "core/ListenerList.h"
#include "core/Singleton.h"
#include "http/Authenticator.h"
#include "http/DefaultHandler.h"
#include "http/HttpConnector.h"
#include "http/HttpSessionManager.h"
#include "http/RequestHandler.h"
#include "http/RequestPipeline.h"

// Observer of the server's state (the desktop's start/stop button). Called on the thread that
// starts or stops the server.
class HttpServerListener {
public:
    virtual ~HttpServerListener() = default;
    virtual void serverStopped(const Event&) = 0;
    virtual void serverStarted(const Event&) = 0;
};

// The one HTTP server of the process. Owns the connector, the session manager, the default handler
// and the configured request handlers, starts and stops them in order, and runs the request
// pipeline every worker calls: host check, site, private and public paths, authentication, session
// accounting, dispatch, error response, access log.
//
// Handler kinds are registered by name before the configuration is loaded (registerHandlerKind);
// "httpServer.requestHandlers" then lists which run, in order, each with its URL pattern. start and
// stop run on one thread, never concurrently; the pipeline runs on many workers and only reads the
// handler list, which does not change while the server runs.
class HttpServer : public Singleton<HttpServer>,
                   public ConfigListener,
                   public RequestPipeline,
                   public RequestForwarder {
public:
    static constexpr const char* kRequestHandlersKey = Settings::kRequestHandlers.key;

    // Makes `name` usable as the "handler" of a "requestHandler" entry. A later registration of the
    // same name replaces the earlier one. Call before the configuration is loaded.
    static void registerHandlerKind(const std::string& name, RequestHandlerFactory factory);
    static void unregisterHandlerKind(const std::string& name);

    HttpServer();
    ~HttpServer() override;  // stops

    bool start();
    // False when not started.
    bool stop();
    bool isStarted() const;

    void addListener(HttpServerListener* listener) { listeners_.addListener(listener); }
    void removeListener(HttpServerListener* listener) { listeners_.removeListener(listener); }

    HttpSessionManager& getSessionManager() { return sessionManager_; }
    Authenticator& getAuthenticator() { return authenticator_; }
    HttpConnector& getConnector() { return connector_; }
    DefaultHandler& getDefaultHandler() { return defaultHandler_; }
    // The configured handlers' names, in list order.
    std::vector<std::string> getHandlerNames() const;

    // A handler of the process's own (not configured) for every request path that starts with
    // `prefix`, served ahead of the site's log-on: it checks its callers itself. Its requests still
    // pass the connector's limits and go to the access log of the site that holds the path.
    // nullptr removes it. Safe while requests run.
    void setServiceHandler(const std::string& prefix, std::shared_ptr<RequestHandler> handler);

    void process(HttpServerRequest& request, HttpServerResponse& response) override;
    // The last configured handler whose pattern is found in the site path serves the request; the
    // default handler serves what no handler matches or a handler leaves.
    void dispatch(HttpServerRequest& request, HttpServerResponse& response);
    void forward(HttpServerRequest& request, HttpServerResponse& response, const std::string& uri) override;

    // Builds the handler list from "httpServer.requestHandlers".
    void configLoaded(const Event&) override;

private:
    struct ConfiguredHandler {
        std::string name;
        boost::regex pattern;
        std::unique_ptr<RequestHandler> handler;
    };

    static std::mutex& registryMutex();
    static std::map<std::string, RequestHandlerFactory>& registry();

    void stopParts();
    // The handler dispatch would choose for the site path; null for the default handler.
    RequestHandler* chooseHandler(const std::string& sitePath);
    bool checkHost(const HttpServerRequest& request) const;
    std::shared_ptr<RequestHandler> serviceHandlerFor(const std::string& uri) const;
    void writeAccessLog(const HttpServerRequest& request, const HttpServerResponse& response, const std::string& uri,
                        const std::string& queryString);

    ListenerList<HttpServerListener> listeners_;
    HttpSessionManager sessionManager_;
    Authenticator authenticator_{sessionManager_};
    DefaultHandler defaultHandler_{*this};
    HttpConnector connector_{*this};

    // Changed only by configLoaded and start/stop, while no request runs.
    std::vector<ConfiguredHandler> handlers_;
    mutable std::recursive_mutex mutex_;  // guards started_
    mutable std::mutex serviceMutex_;      // guards serviceHandlers_
    std::vector<std::pair<std::string, std::shared_ptr<RequestHandler>>> serviceHandlers_;
    bool started_ = false;
};
