/*
 * Runs the server's life cycle and the pipeline every request passes through. Handler kinds sit in
 * a process-wide registry with its own mutex; configLoaded turns the configured entries into
 * handler objects while the server is stopped. start brings up the session manager, the default
 * handler, each configured handler, the authenticator's settings and the connector in that order,
 * and on the first failure calls stop to undo it. process collapses the path, sends service
 * prefixes to their handler ahead of the site checks, otherwise checks host, method, site, private
 * path and log-on, dispatches, turns exceptions into a 500 answer and writes the access log with
 * secret parameters masked.
 */
#include "http/HttpServer.h"

#include <strings.h>

#include <cctype>

#include <exception>

#include "config/ConfigManager.h"
#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/Session.h"
#include "site/AccessLogger.h"
#include "site/Site.h"
#include "site/SiteManager.h"

namespace {
const char* const kCategory = "HttpServer";
const char* const kPrivatePrefix = "/_private/";
const char* const kPublicPrefix = "/_public/";

// False when the text is shorter than the prefix; otherwise only the prefix's length is compared,
// ignoring case.
bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
    const size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && ::strncasecmp(text.c_str(), prefix, length) == 0;
}

// The path as the file system reads it: doubled slashes and "." segments dropped. Otherwise
// "//_private/" or "/./_private/" would pass the private check, and "//music/" would be resolved to
// the site of "/" while naming the files (and private folder) of the site "/music".
std::string collapseSegments(const std::string& path) {
    // After each slash written, every following slash and every "." segment is skipped. Trace
    // "/a//./b/.": "/a/" is written, "/./" is skipped, "b/" is written, and the final "." ends the
    // path, so the result is "/a/b/". ".." segments are left as they are, since "." followed by
    // "." breaks the skip.
    std::string result;
    result.reserve(path.size());
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] != '/') {
            result += path[i++];
            continue;
        }
        result += '/';
        ++i;
        // The skip stops at the first character that begins a real segment.
        while (i < path.size()) {
            if (path[i] == '/')
                ++i;
            else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/'))
                ++i;
            else
                break;
        }
    }
    return result;
}

// The query string for the access log, with the values of "auth_sessionguid" and "auth_password"
// replaced by "*": the first lets anyone at the session's address in, the second is a password.
// `apiCredentials`: the request went to a handler whose clients send their credentials as
// parameters ("p" a password, "t" and "s" a token and its salt, "apiKey").
std::string withoutSecrets(const std::string& queryString, bool apiCredentials) {
    // Each piece between '&' is kept as it is, except the value after the first '=' of a secret
    // name. Trace "a=1&auth_password=x&p=2": without apiCredentials it gives
    // "a=1&auth_password=*&p=2", with them "a=1&auth_password=*&p=*". Pieces without '=' and empty
    // pieces ("a&&b") pass unchanged.
    std::string result;
    size_t start = 0;
    for (;;) {
        // With no further '&', substr runs to the end and the loop breaks after appending that
        // last piece.
        const size_t end = queryString.find('&', start);
        std::string piece = queryString.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t equals = piece.find('=');
        if (equals != std::string::npos) {
            // The name is decoded and trimmed before the comparison, so "auth%5Fpassword" or "
            // auth_password" is masked too; the logged piece keeps its original spelling.
            std::string name = urlDecode(piece.substr(0, equals));
            const size_t first = name.find_first_not_of(" \t\r\n");
            name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
            // "p", "t" and "s" are compared with case; the other names ignore case.
            const bool secret =
                ::strcasecmp(name.c_str(), "auth_sessionguid") == 0 || ::strcasecmp(name.c_str(), "auth_password") == 0 ||
                (apiCredentials && (name == "p" || name == "t" || name == "s" || ::strcasecmp(name.c_str(), "apiKey") == 0));
            if (secret) piece.replace(equals + 1, std::string::npos, "*");
        }
        result += piece;
        if (end == std::string::npos) break;
        result += '&';
        start = end + 1;
    }
    return result;
}

LogOnThrottle::Limits readLogOnLimits(ConfigManager* config) {
    // The setting's default is used when there is no configuration or the key is absent.
    auto read = [config](const IntSetting& setting) {
        return config && config->has(setting.key) ? config->getInt(setting.key) : setting.defaultValue;
    };
    LogOnThrottle::Limits limits;
    limits.maxFailures = read(Settings::kLogOnMaxFailures);
    limits.failureWindowSeconds = read(Settings::kLogOnFailureWindow);
    limits.blockSeconds = read(Settings::kLogOnBlockTime);
    limits.maxBlockSeconds = read(Settings::kLogOnMaxBlockTime);
    return limits;
}

}  // namespace

// Function-local statics are built on first use, whatever order the static objects of other files
// are initialized in.
std::mutex& HttpServer::registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, RequestHandlerFactory>& HttpServer::registry() {
    static std::map<std::string, RequestHandlerFactory> kinds;
    return kinds;
}

// Assigning through operator[] replaces an earlier factory of the same name.
void HttpServer::registerHandlerKind(const std::string& name, RequestHandlerFactory factory) {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[name] = std::move(factory);
}

void HttpServer::unregisterHandlerKind(const std::string& name) {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(name);
}

// Registering as a listener lets configLoaded build the handler list on each configuration load.
HttpServer::HttpServer() {
    if (ConfigManager* config = ConfigManager::instance()) config->addListener(this);
}

HttpServer::~HttpServer() {
    stop();
    if (ConfigManager* config = ConfigManager::instance()) config->removeListener(this);
}

void HttpServer::configLoaded(const Event&) {
    ConfigManager* config = ConfigManager::instance();
    // While the server runs the list stays as it is, because workers read handlers_ without a
    // lock.
    if (!config || isStarted()) return;
    const XmlElement list = config->getElement(kRequestHandlersKey);
    std::vector<ConfiguredHandler> handlers;
    for (const XmlElement& entry : list.children("requestHandler")) {
        ConfiguredHandler configured;
        configured.name = entry.childText("handler");
        try {
            configured.pattern = boost::regex(entry.childText("urlPattern"));
        } catch (const boost::regex_error&) {
            // Other entries are still read; a bad pattern drops only its own entry.
            continue;  // a pattern that does not compile drops its entry
        }
        {
            std::lock_guard<std::mutex> lock(registryMutex());
            const auto kind = registry().find(configured.name);
            // An unknown name or an empty factory drops the entry; the factory is called under the
            // registry lock, so an unregistration cannot run during the call.
            if (kind == registry().end() || !kind->second) continue;
            configured.handler = kind->second();
        }
        if (configured.handler) handlers.push_back(std::move(configured));
    }
    // The new list keeps the configuration's order, which decides the choice in chooseHandler,
    // where the last match wins.
    handlers_.swap(handlers);
}

std::vector<std::string> HttpServer::getHandlerNames() const {
    std::vector<std::string> names;
    for (const ConfiguredHandler& configured : handlers_) names.push_back(configured.name);
    return names;
}

bool HttpServer::isStarted() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return started_;
}

bool HttpServer::start() {
    {
        // started_ is set before the parts start, so a concurrent second start returns false, and
        // stop below sees it set when a part fails.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (started_) return false;
        started_ = true;
    }
    const char* reason = nullptr;
    if (!sessionManager_.start()) {
        reason = "Invalid session manager";
    } else if (!defaultHandler_.start()) {
        reason = "Invalid handler";
    } else {
        for (ConfiguredHandler& configured : handlers_) {
            if (!configured.handler->start()) {
                reason = "Invalid handler";
                break;
            }
        }
    }
    if (!reason) {
        ConfigManager* config = ConfigManager::instance();
        // Read from the configuration now; the connector reads its own copy of the settings in its
        // start below.
        authenticator_.setSecure(config && config->getBool(Settings::kSslEnabled.key));
        authenticator_.getThrottle().setLimits(readLogOnLimits(config));
        if (!connector_.start()) reason = "Invalid connector";
    }
    if (reason) {
        LOG_INFO(kCategory, "Server could not be started - %s", reason);
        stop();
        return false;
    }

    const std::string& address = connector_.getServerAddress();
    // An empty address is shown as "(All unassigned)".
    const char* shownAddress = address.empty() ? "(All unassigned)" : address.c_str();
    if (connector_.isSslEnabled())
        LOG_INFO(kCategory, "Server started. IP address: %s, Port: %d, SSL enabled", shownAddress, connector_.getServerPort());
    else
        LOG_INFO(kCategory, "Server started. IP address: %s, Port: %d", shownAddress, connector_.getServerPort());
    listeners_.notify(&HttpServerListener::serverStarted);
    return true;
}

bool HttpServer::stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!started_) return false;
    }
    // The connector goes first: its stop waits for every worker, so no request runs while sessions
    // and handlers stop.
    connector_.stop();
    sessionManager_.stop();
    for (ConfiguredHandler& configured : handlers_) configured.handler->stop();
    defaultHandler_.stop();
    {
        // Cleared only after every part has stopped, so isStarted stays true during the whole
        // stop.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        started_ = false;
    }
    listeners_.notify(&HttpServerListener::serverStopped);
    LOG_INFO(kCategory, "Server stopped");
    return true;
}

bool HttpServer::checkHost(const HttpServerRequest& request) const {
    const std::string& serverHost = connector_.getServerHost();
    // With no server host configured, every Host header is accepted.
    if (serverHost.empty()) return true;
    const std::string& host = request.getHost();
    // The port after the first ':' is dropped, so "Example.com:8080" matches "example.com"; an
    // empty name never matches.
    const std::string name = host.substr(0, host.find(':'));
    return !name.empty() && ::strcasecmp(name.c_str(), serverHost.c_str()) == 0;
}

// A site option "responseHeader.<Name>" adds that header to every response of the site (its pages,
// files, redirects and errors alike), so security headers need not be repeated by each page.
// A value with a line break could start headers of its own and is left out.
static void addSiteHeaders(const Site& site, HttpServerResponse& response) {
    static const std::string kPrefix = "responseHeader.";
    for (const auto& [name, value] : site.getOptions()) {
        // The name must be longer than the prefix, so "responseHeader." alone adds nothing;
        // "responseHeader.X-Frame-Options" sets the header "X-Frame-Options".
        if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        if (value.find_first_of("\r\n") != std::string::npos) continue;
        const std::string header = name.substr(kPrefix.size());
        // A header name with a space, colon, tab or line break is left out.
        if (header.find_first_of(" :\t\r\n") != std::string::npos) continue;
        response.setHeader(header, value);
    }
}

void HttpServer::setServiceHandler(const std::string& prefix, std::shared_ptr<RequestHandler> handler) {
    std::lock_guard<std::mutex> lock(serviceMutex_);
    // At most one entry per prefix: the old one is removed and a new one goes to the end.
    // serviceHandlerFor takes the first prefix that matches, so the order of registration decides
    // between overlapping prefixes.
    for (auto it = serviceHandlers_.begin(); it != serviceHandlers_.end(); ++it) {
        if (it->first == prefix) {
            serviceHandlers_.erase(it);
            break;
        }
    }
    if (handler) serviceHandlers_.emplace_back(prefix, std::move(handler));
}

std::shared_ptr<RequestHandler> HttpServer::serviceHandlerFor(const std::string& uri) const {
    // The handler is returned as a shared_ptr copy made under the lock, so it stays alive for the
    // request even if removed meanwhile.
    std::lock_guard<std::mutex> lock(serviceMutex_);
    for (const auto& [prefix, handler] : serviceHandlers_) {
        if (uri.compare(0, prefix.size(), prefix) == 0) return handler;
    }
    return nullptr;
}

// Devices on the network name the server by its address, never by a host name.
static bool isAddressHost(const std::string& host) {
    const std::string name = host.substr(0, host.find(':'));
    if (name.empty()) return false;
    for (char c : name) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    }
    return true;
}

void HttpServer::process(HttpServerRequest& request, HttpServerResponse& response) {
    // Forwarding changes the uri; the access log names what the client asked for.
    const std::string requestedUri = request.getUri();
    const std::string requestedQuery = request.getQueryString();
    // Every later step (service prefixes, site lookup, private check, handler choice) sees the
    // collapsed path.
    request.setUri(collapseSegments(requestedUri));

    // Service requests skip the method, private path and log-on checks of the site path below.
    if (std::shared_ptr<RequestHandler> service = serviceHandlerFor(request.getUri())) {
        // A host that does not match is still served when the client named the server by a numeric
        // address; a status other than 200 set before this is kept.
        if (response.getStatus() == 200 && !checkHost(request) && !isAddressHost(request.getHost()))
            response.setStatus(404);
        // The site is attached only so the request has its site path and access log; its response
        // headers are not added here.
        if (SiteManager* sites = SiteManager::instance()) {
            if (std::shared_ptr<Site> site = sites->findSite(request.getUri())) {
                const std::string path = site->getPath();
                const std::string root = site->getRoot();
                request.setSite(std::move(site), path, root);
            }
        }
        try {
            // What the service leaves is answered as an error, never as a file of the site.
            if (response.getStatus() != 200 || !service->handle(request, response)) {
                if (response.getStatus() == 200) response.setStatus(404);
                defaultHandler_.handle(request, response);
            }
        } catch (const std::exception& error) {
            LOG_WARNING(kCategory, "Could not handle \"%s\" [%s]", request.getUri().c_str(), error.what());
            // Once the head is out no error page can follow; before that the default handler
            // writes a 500 answer.
            if (response.isHeadSent()) {
                response.abandon();
            } else {
                response.setStatus(500);
                defaultHandler_.handle(request, response);
            }
        }
        // The service path ends here, without the session accounting of site requests.
        writeAccessLog(request, response, requestedUri, requestedQuery);
        return;
    }

    if (response.getStatus() == 200 && !checkHost(request)) response.setStatus(404);
    const std::string& method = request.getMethod();
    // Only GET, HEAD and POST reach a site; any other method answers 405.
    if (response.getStatus() == 200 && method != "GET" && method != "HEAD" && method != "POST") response.setStatus(405);

    if (response.getStatus() == 200) {
        std::shared_ptr<Site> site;
        if (SiteManager* sites = SiteManager::instance()) site = sites->findSite(request.getUri());
        // No site holds the path: 404.
        if (site) {
            // Site headers are set before any handler runs, so error answers of the site carry
            // them too.
            addSiteHeaders(*site, response);
            const std::string path = site->getPath();
            const std::string root = site->getRoot();
            request.setSite(std::move(site), path, root);
        } else {
            response.setStatus(404);
        }
    }

    if (response.getStatus() == 200) {
        const Site& site = *request.getSite();
        const std::string sitePath = request.getSitePath();
        // Checked on the path within the site and ignoring case, so "/_Private/" is refused as
        // well.
        if (startsWithIgnoringCase(sitePath, kPrivatePrefix)) {
            response.setStatus(403);
        } else {
            // The site's log-on form, a handler that checks log-on itself and paths under
            // "/_public/" skip authentication; any status other than 200 left by authenticate
            // sends the request to the default handler below.
            const bool logOnForm =
                site.getAuthType() == Site::kAuthForm && ::strcasecmp(sitePath.c_str(), site.getAuthForm().c_str()) == 0;
            RequestHandler* handler = chooseHandler(sitePath);
            const bool ownLogOn = handler && handler->logsOnItself();
            if (!logOnForm && !ownLogOn && !startsWithIgnoringCase(sitePath, kPublicPrefix))
                authenticator_.authenticate(request, response);
        }
    }

    // Held for the whole request, so that a kick or time-out cannot take the session from it.
    const std::shared_ptr<Session> session = request.getSession();
    // Paired with requestEnded below, which comes after the try block, so a std::exception thrown
    // while handling still reaches it.
    if (session) sessionManager_.requestStarted(*session);

    try {
        if (response.getStatus() == 200)
            dispatch(request, response);
        else
            defaultHandler_.handle(request, response);
    } catch (const std::exception& error) {
        LOG_WARNING(kCategory, "Could not handle \"%s\" [%s]", request.getUri().c_str(), error.what());
        // An answer cut off halfway cannot be ended as if whole: the connection closes with it.
        if (response.isHeadSent()) response.abandon();
        // When abandon has run, the head counts as sent and no 500 page follows; otherwise the
        // answer is replaced by a 500 page with sub-status 0.
        if (!response.isHeadSent()) {
            response.setStatus(500);
            response.setSubStatus(0);
            // A second failure is swallowed so that requestEnded and the access log still run.
            try {
                defaultHandler_.handle(request, response);
            } catch (const std::exception&) {
                // Nothing more can be told to this client.
            }
        }
    }

    if (session) sessionManager_.requestEnded(*session);
    // Logs the uri and query as the client sent them, before collapsing or forwarding.
    writeAccessLog(request, response, requestedUri, requestedQuery);
}

// Every pattern is tried and the last one found anywhere in the site path wins: with "\.html$"
// then "^/admin/", "/admin/x.html" goes to the second handler; regex_search needs anchors for
// whole-path matches.
RequestHandler* HttpServer::chooseHandler(const std::string& sitePath) {
    RequestHandler* chosen = nullptr;
    for (ConfiguredHandler& configured : handlers_) {
        if (boost::regex_search(sitePath, configured.pattern)) chosen = configured.handler.get();
    }
    return chosen;
}

void HttpServer::dispatch(HttpServerRequest& request, HttpServerResponse& response) {
    RequestHandler* chosen = chooseHandler(request.getSitePath());
    // A handler that returns false leaves the request to the default handler.
    if (!chosen || !chosen->handle(request, response)) defaultHandler_.handle(request, response);
}

void HttpServer::forward(HttpServerRequest& request, HttpServerResponse& response, const std::string& uri) {
    // The original uri and query are kept as attributes before the request is rewritten.
    request.setAttribute(kForwardUri, request.getUri());
    request.setAttribute(kForwardQueryString, request.getQueryString());
    request.setUri(uri);
    request.clearParameters();
    request.setQueryString(std::string());
    // Calls dispatch directly, so the host, site, private and log-on checks of process are not
    // repeated for the new uri.
    dispatch(request, response);
}

void HttpServer::writeAccessLog(const HttpServerRequest& request, const HttpServerResponse& response,
                                const std::string& uri, const std::string& queryString) {
    const std::shared_ptr<Site>& site = request.getSite();
    AccessLogger* logger = site ? site->getAccessLogger() : nullptr;
    // A request with no site, or a site without a logger, is not logged.
    if (!logger) return;
    AccessLogEntry entry;
    entry.remoteAddress = request.getRemoteAddress();
    if (request.getSession()) entry.userGuid = request.getSession()->getUserGuid();
    entry.method = request.getMethod();
    entry.uri = uri;
    // The handler is chosen again from the site path to decide whether its credential parameters
    // are masked as well.
    RequestHandler* handler = chooseHandler(request.getSitePath());
    entry.queryString = withoutSecrets(queryString, handler && handler->logsOnItself());
    entry.status = response.getStatus();
    logger->log(entry);
}
