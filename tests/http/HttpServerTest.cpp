// The server's own duties: the handler list, dispatch order, the host check, start and stop.
#include "http/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServerFixture.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"

namespace {

// Answers with a fixed text, or declines when the text is empty.
class TextHandler : public RequestHandler {
public:
    // startable is what start returns, which lets a handler make the server's start fail.
    explicit TextHandler(std::string text, bool startable = true) : text_(std::move(text)), startable_(startable) {}
    bool start() override { return startable_; }
    bool handle(HttpServerRequest&, HttpServerResponse& response) override {
        // Returning false declines the request, leaving it to be served from the site's files.
        if (text_.empty()) return false;
        response.setContentLength(static_cast<int64_t>(text_.size()));
        response.write(text_, HttpServerResponse::Flush::kYes);
        return true;
    }

private:
    const std::string text_;
    const bool startable_;
};

// Records listener calls in the order they arrive.
class StateRecorder : public HttpServerListener {
public:
    void serverStarted(const Event&) override { events.push_back("started"); }
    void serverStopped(const Event&) override { events.push_back("stopped"); }
    std::vector<std::string> events;
};

// Builds one requestHandler entry that names a registered kind and the regular expression its
// paths must match.
std::string handlerEntry(const std::string& handler, const std::string& pattern) {
    return "<requestHandler><handler>" + handler + "</handler><urlPattern>" + pattern + "</urlPattern></requestHandler>";
}

class HttpServerTest : public ServerFixture {
protected:
    // Handler kinds are registered through a static call, so TearDown removes them again for later
    // tests.
    void SetUp() override {
        HttpServer::registerHandlerKind("TagA", [] { return std::make_unique<TextHandler>("A"); });
        HttpServer::registerHandlerKind("TagB", [] { return std::make_unique<TextHandler>("B"); });
        HttpServer::registerHandlerKind("Decline", [] { return std::make_unique<TextHandler>(""); });
        HttpServer::registerHandlerKind("Broken", [] { return std::make_unique<TextHandler>("x", false); });
        // The anonymous site "open" lets requests through as the guest user, and its "www" root
        // holds the file served when the handler declines.
        writeUsers(userXml(kGuestGuid, "guest", ""));
        SiteXml site;
        site.name = "open";
        site.root = "www";
        site.anonymousAccess = true;
        site.anonymousUserGuid = kGuestGuid;
        writeSites({site});
        writeHomeFile("www/declined/index.html", "from the folder");
    }

    void TearDown() override {
        stopServer();
        for (const char* kind : {"TagA", "TagB", "Decline", "Broken"}) HttpServer::unregisterHandlerKind(kind);
    }
};

}  // namespace

TEST_F(HttpServerTest, TheLastMatchingHandlerServesAndADecliningOneLeavesTheRequestToTheDefault) {
    Settings settings;
    // The unknown kind and the invalid pattern "([" are dropped, leaving three handlers in their
    // listed order.
    settings.requestHandlers = handlerEntry("TagA", "\\.tag$") + handlerEntry("Unknown", ".") +
                               handlerEntry("TagB", "^/both/") + handlerEntry("TagA", "([") +
                               handlerEntry("Decline", "^/declined/");
    startServer(settings);
    EXPECT_EQ((std::vector<std::string>{"TagA", "TagB", "Decline"}), HttpServer::instance()->getHandlerNames());
    EXPECT_EQ("A", get("/one.tag").body);
    // "/both/one.tag" matches both TagA and TagB, and the later entry wins.
    EXPECT_EQ("B", get("/both/one.tag").body);
    // Decline matches but declines, so the file under www is served, and a missing file there
    // gives 404.
    EXPECT_EQ("from the folder", get("/declined/index.html").body);
    EXPECT_EQ(404, get("/declined/none.html").status);
}

TEST_F(HttpServerTest, ServesOnlyTheConfiguredHostName) {
    Settings settings;
    settings.serverHost = "media.example";
    startServer(settings);
    const std::string request = " /declined/index.html HTTP/1.1\r\n";
    // The host matches regardless of case and ignores the port, while another host or no Host
    // header gets 404.
    EXPECT_EQ(200, ::exchange(port_, "GET" + request + "Host: MEDIA.Example:8081\r\n\r\n").status);
    EXPECT_EQ(404, ::exchange(port_, "GET" + request + "Host: other.example\r\n\r\n").status);
    EXPECT_EQ(404, ::exchange(port_, "GET" + request + "\r\n").status);
}

TEST_F(HttpServerTest, StartsAndStopsOnceAndTellsItsListeners) {
    initializeCore(Settings());
    StateRecorder recorder;
    HttpServer& server = *HttpServer::instance();
    server.addListener(&recorder);
    // stop before any start and a second start both return false.
    EXPECT_FALSE(server.stop());
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.isStarted());
    EXPECT_FALSE(server.start());
    EXPECT_TRUE(log_.contains("HttpServer", "Server started. IP address: 127.0.0.1, Port: " + std::to_string(port_)));
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(server.isStarted());
    EXPECT_EQ((std::vector<std::string>{"started", "stopped"}), recorder.events);
    server.removeListener(&recorder);
}

TEST_F(HttpServerTest, AFailedStartLogsItsReasonThenStops) {
    // Something else holds the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(holder, 1));
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    Settings settings;
    settings.port = ntohs(address.sin_port);
    initializeCore(settings);
    StateRecorder recorder;
    HttpServer::instance()->addListener(&recorder);
    EXPECT_FALSE(HttpServer::instance()->start());
    EXPECT_FALSE(HttpServer::instance()->isStarted());
    EXPECT_TRUE(log_.contains("HttpServer", "Server could not be started - Invalid connector"));
    EXPECT_TRUE(log_.contains("HttpServer", "Server stopped"));
    // A failed start still tells listeners it stopped but never that it started.
    EXPECT_EQ(std::vector<std::string>{"stopped"}, recorder.events);
    HttpServer::instance()->removeListener(&recorder);
    ::close(holder);
}

TEST_F(HttpServerTest, AHandlerThatCannotStartFailsTheStart) {
    Settings settings;
    // "." matches any path, so the Broken handler is always loaded, and its start returns false.
    settings.requestHandlers = handlerEntry("Broken", ".");
    initializeCore(settings);
    EXPECT_FALSE(HttpServer::instance()->start());
    EXPECT_TRUE(log_.contains("HttpServer", "Server could not be started - Invalid handler"));
    EXPECT_EQ(-1, connectTo(port_));  // nothing listens
}
