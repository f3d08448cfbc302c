// Port mapping on the router, against a stub router on 127.0.0.1: the manager alone, then through
// the real window's Start and Stop. Nothing here runs discovery or multicasts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <future>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "DesktopFixture.h"
#include "ServerFixture.h"
#include "StubGateway.h"
#include "desktop/StatusPage.h"
#include "desktop/UpnpManager.h"
#include "http/HttpServer.h"
#include "support/LogRecorder.h"

namespace {
// The log category the router lines are written under. upnpLines() and logged() both filter on it.
const char* const kCategory = "StatusTab";

std::string mapped(int port) { return "Configured UPnP port mapping for " + std::to_string(port); }
std::string notMapped(int port) { return "Failed to create UPnP port mapping for " + std::to_string(port); }
}  // namespace

// The manager is tested without a window. A second add of a listed mapping still returns true but
// sends no second AddPortMapping. Removal sends one DeletePortMapping carrying the external port
// and TCP.
TEST(UpnpManagerTest, AddingTwiceWithoutARemovalAsksTheRouterOnce) {
    StubGateway gateway;
    UpnpManager manager(gateway.rootUrl());
    const PortMapping mapping = UpnpManager::serverMapping("127.0.0.1", 8081);
    EXPECT_FALSE(manager.hasPortMappings());
    EXPECT_TRUE(manager.addPortMapping(mapping));
    EXPECT_TRUE(manager.addPortMapping(mapping));
    EXPECT_EQ(1, gateway.count("AddPortMapping"));
    EXPECT_EQ(1u, manager.getPortMappings().size());
    // The stub's default external address, answered by GetExternalIPAddress.
    EXPECT_EQ("203.0.113.7", manager.getExternalAddress());

    EXPECT_TRUE(manager.removeAllPortMappings());
    EXPECT_FALSE(manager.hasPortMappings());
    ASSERT_EQ(1, gateway.count("DeletePortMapping"));
    EXPECT_EQ("8081", gateway.calls("DeletePortMapping")[0].argument("NewExternalPort"));
    EXPECT_EQ("TCP", gateway.calls("DeletePortMapping")[0].argument("NewProtocol"));
}

class UpnpWindowTest : public DesktopTest {
protected:
    ~UpnpWindowTest() override {
        window_.reset();  // its clean-up logs to the recorder
    }

    // Update checks are switched off, so the window makes no update request during these tests.
    void writeSettings(const std::string& gatewayUrl, bool enabled = true) {
        writeHomeFile("settings.xml", "<settings><checkForUpdates>0</checkForUpdates><upnpEnabled>" +
                                          std::string(enabled ? "1" : "0") + "</upnpEnabled><upnpGatewayUrl>" +
                                          gatewayUrl + "</upnpGatewayUrl></settings>");
    }
    // The server port is the fixture's port_, so both the external and internal ports of the
    // mapping equal port_.
    void writeServerAddress(const std::string& address) {
        writeHomeFile("conf/server.xml",
                      "<server><httpServer><connector><serverAddress>" + address + "</serverAddress><serverPort>" +
                          std::to_string(port_) + "</serverPort><maxWorkers>4</maxWorkers></connector></httpServer></server>");
    }
    void open() {
        createWindow();
        LogManager::instance()->addListener(&log_);
    }
    // Presses Start or Stop and waits for the caption the press should give.
    void press(const char* expectedCaption) {
        // The Start/Stop button toggles, and its caption is checked right after the click without
        // waiting. This means the caption changes at once while the router work is queued.
        QPushButton* button = window_->statusPage()->startButton();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(expectedCaption, button->text().toStdString());
    }
    // Waits up to 15000 ms for the line to reach the recorder.
    bool logged(const std::string& message) { return log_.waitFor(kCategory, message, 15000); }
    // Waits for the router operations asked for so far.
    void settle() {
        // A marker task is queued behind the router work and this blocks until it runs. It assumes
        // queued tasks run in order, so every earlier operation has finished by then.
        std::promise<void> done;
        window_->upnpManager()->queue([&] { done.set_value(); });
        done.get_future().wait();
    }
    std::vector<std::string> upnpLines() { return log_.messages(kCategory); }

    StubGateway gateway_;
    LogRecorder log_;
};

// Starting sends one AddPortMapping with lease 0, then one GetExternalIPAddress. The mapping line
// is logged before the address line.
TEST_F(UpnpWindowTest, StartMapsThePortLogsBothLinesAndTheExitLeavesTheMapping) {
    writeSettings(gateway_.rootUrl());
    open();
    press("Stop");
    ASSERT_TRUE(logged("External IP address: 203.0.113.7")) << ::testing::PrintToString(upnpLines());
    EXPECT_EQ((std::vector<std::string>{mapped(port_), "External IP address: 203.0.113.7"}), upnpLines());
    EXPECT_TRUE(log_.has(kLogInfo, kCategory, mapped(port_)));

    ASSERT_EQ(1, gateway_.count("AddPortMapping"));
    const StubGateway::Call add = gateway_.calls("AddPortMapping")[0];
    EXPECT_EQ(std::to_string(port_), add.argument("NewExternalPort"));
    EXPECT_EQ(std::to_string(port_), add.argument("NewInternalPort"));
    EXPECT_EQ("127.0.0.1", add.argument("NewInternalClient"));
    EXPECT_EQ("TCP", add.argument("NewProtocol"));
    EXPECT_EQ("Zunacast", add.argument("NewPortMappingDescription"));
    EXPECT_EQ("1", add.argument("NewEnabled"));
    EXPECT_EQ("0", add.argument("NewLeaseDuration"));
    EXPECT_EQ(1, gateway_.count("GetExternalIPAddress"));

    // The log view on the status page must show the address line too, not only the recorder.
    ASSERT_TRUE(waitUntil([&] {
        return window_->statusPage()->logView()->toPlainText().contains("External IP address: 203.0.113.7");
    }));
    saveScreenshot(window_.get(), "status-upnp-mapping");

    window_->close();
    EXPECT_EQ(0, gateway_.count("DeletePortMapping"));  // only Stop removes it
}

// The presses start, stop, then start the server. The lines are therefore mapped, address,
// removed, mapped, address: five in all, with indexes 2 and 3 being the removal and the second
// mapping.
TEST_F(UpnpWindowTest, StartStopStartMapsTwiceAndRemovesOnceInBetween) {
    writeSettings(gateway_.rootUrl());
    open();
    press("Stop");
    press("Start");
    press("Stop");
    settle();
    EXPECT_EQ(2, gateway_.count("AddPortMapping"));
    EXPECT_EQ(1, gateway_.count("DeletePortMapping"));
    EXPECT_EQ(1u, window_->upnpManager()->getPortMappings().size());
    const std::vector<std::string> lines = upnpLines();
    ASSERT_EQ(5u, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ("Removed port mapping", lines[2]);
    EXPECT_EQ(mapped(port_), lines[3]);
}

// A local gateway is used per case so refusals don't carry over. One refusal gives a mapping on
// the second try; two give a failure. Either way exactly two AddPortMapping calls are made.
TEST_F(UpnpWindowTest, ARefusedAddIsTriedOnceMore) {
    struct Case {
        int refusals;
        bool mapped;
    };
    for (const Case& c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.refusals);
        StubGateway gateway;
        gateway.refuse("AddPortMapping", c.refusals);
        writeSettings(gateway.rootUrl());
        open();
        press("Stop");
        settle();
        EXPECT_EQ(2, gateway.count("AddPortMapping"));
        EXPECT_EQ(c.mapped, window_->upnpManager()->hasPortMappings());
        EXPECT_TRUE(log_.contains(kCategory, c.mapped ? mapped(port_) : notMapped(port_)))
            << ::testing::PrintToString(upnpLines());
        // The server serves whatever the router said.
        EXPECT_NE(0, exchange(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status);
        window_->close();
        window_.reset();
        log_.clear();
    }
}

// The address is still asked for once, but an empty answer adds no address line.
TEST_F(UpnpWindowTest, WithoutAnExternalAddressOnlyTheMappingIsLogged) {
    gateway_.setExternalAddress("");
    writeSettings(gateway_.rootUrl());
    open();
    press("Stop");
    settle();
    EXPECT_EQ((std::vector<std::string>{mapped(port_)}), upnpLines());
    EXPECT_EQ(1, gateway_.count("GetExternalIPAddress"));
}

// After this press the server runs with one mapping listed.
TEST_F(UpnpWindowTest, TurnedOffItMapsNothingButStillRemovesAListedMappingAtStop) {
    writeSettings(gateway_.rootUrl());
    open();
    press("Stop");
    settle();
    // UPnP is turned off. The next Start (stop) still deletes the listed mapping, and the
    // following Stop (start) adds none.
    window_->settings().setBool(AppSettings::kUpnpEnabled, false);
    press("Start");
    press("Stop");
    settle();
    EXPECT_EQ(1, gateway_.count("AddPortMapping"));
    EXPECT_EQ(1, gateway_.count("DeletePortMapping"));
    EXPECT_FALSE(window_->upnpManager()->hasPortMappings());

    // With the list empty, a stop neither calls the router nor logs.
    const size_t lines = upnpLines().size();
    press("Start");
    settle();
    EXPECT_EQ(1, gateway_.count("DeletePortMapping"));
    EXPECT_EQ(lines, upnpLines().size());
}

// The refused delete leaves the mapping listed. The next start adds nothing because the mapping is
// still listed, and the next stop deletes it again, this time accepted.
TEST_F(UpnpWindowTest, ARefusedRemovalIsLoggedAndTriedAtTheNextStop) {
    gateway_.refuse("DeletePortMapping");
    writeSettings(gateway_.rootUrl());
    open();
    press("Stop");
    press("Start");
    settle();
    EXPECT_TRUE(log_.contains(kCategory, "Failed to remove port mapping"));
    EXPECT_TRUE(window_->upnpManager()->hasPortMappings());

    press("Stop");  // still listed: no new add
    press("Start");
    settle();
    EXPECT_EQ(1, gateway_.count("AddPortMapping"));
    EXPECT_EQ(2, gateway_.count("DeletePortMapping"));
    EXPECT_EQ("Removed port mapping", upnpLines().back());
    EXPECT_FALSE(window_->upnpManager()->hasPortMappings());
}

// The server address set in conf/server.xml decides NewInternalClient. With an empty address, the
// refused add is retried once, giving two calls.
TEST_F(UpnpWindowTest, TheInternalClientFollowsTheServerAddress) {
    struct Case {
        std::string serverAddress, sent;
        bool mapped;
    };
    // Every local address becomes ours as the router sees it; an empty one goes as it is, and the
    // router refuses it.
    for (const Case& c : {Case{"0.0.0.0", "127.0.0.1", true}, Case{"", "", false}}) {
        SCOPED_TRACE(c.serverAddress);
        StubGateway gateway;
        writeServerAddress(c.serverAddress);
        writeSettings(gateway.rootUrl());
        open();
        press("Stop");
        settle();
        ASSERT_EQ(c.mapped ? 1 : 2, gateway.count("AddPortMapping"));
        EXPECT_EQ(c.sent, gateway.calls("AddPortMapping")[0].argument("NewInternalClient"));
        EXPECT_TRUE(log_.contains(kCategory, c.mapped ? mapped(port_) : notMapped(port_)));
        window_->close();
        window_.reset();
        log_.clear();
    }
}

TEST_F(UpnpWindowTest, NoRouterAtTheAddressIsAFailedMapping) {
    // A bound socket that does not listen: every connection to its port is refused.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    writeSettings("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/rootDesc.xml");
    open();
    press("Stop");
    ASSERT_TRUE(logged(notMapped(port_)));
    // A failed mapping does not stop the HTTP server.
    EXPECT_TRUE(HttpServer::instance()->isStarted());
    ::close(socket);
}

// The router answer is held, yet the button stays enabled and a zero-delay timer on the window
// fires. This shows the router call runs off the GUI thread. The held request is not counted as a
// call until released.
TEST_F(UpnpWindowTest, TheWindowStaysLiveWhileTheRouterHoldsItsAnswer) {
    writeSettings(gateway_.rootUrl());
    open();
    gateway_.server().hold();
    press("Stop");
    ASSERT_TRUE(gateway_.server().waitUntilHolding());
    EXPECT_TRUE(window_->statusPage()->startButton()->isEnabled());
    bool handled = false;
    QTimer::singleShot(0, window_.get(), [&] { handled = true; });
    EXPECT_TRUE(waitUntil([&] { return handled; }));
    EXPECT_EQ(0, gateway_.count("AddPortMapping"));

    gateway_.server().release();
    EXPECT_TRUE(logged(mapped(port_)));
}

// autoStart starts the server as the window is created. The mapping matches the one the button
// would make.
TEST_F(UpnpWindowTest, AutoStartMapsLikeTheStartButton) {
    writeHomeFile("settings.xml", "<settings><autoStart>1</autoStart><checkForUpdates>0</checkForUpdates>"
                                  "<upnpEnabled>1</upnpEnabled><upnpGatewayUrl>" +
                                      gateway_.rootUrl() + "</upnpGatewayUrl></settings>");
    open();
    settle();
    EXPECT_EQ("Stop", window_->statusPage()->startButton()->text().toStdString());
    EXPECT_EQ(1, gateway_.count("AddPortMapping"));
    EXPECT_TRUE(window_->upnpManager()->hasPortMappings());
}
