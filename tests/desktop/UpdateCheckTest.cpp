// The update check against a stub update server on 127.0.0.1, through the real window.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "DesktopFixture.h"
#include <QPlainTextEdit>

#include "desktop/LinkLabel.h"
#include "desktop/StatusPage.h"
#include "desktop/UpdateWindow.h"
#include "support/LogRecorder.h"
#include "support/StubHttpServer.h"

namespace {
const char* const kCategory = "UpdateDialog";
// The status text expected when the server's answer equals the running version. The fixture's
// default answer body, "3.1.0b1", is the value that runningVersion() is asserted to return at the
// end of this file.
const char* const kLatest = "You are running the latest available version of Zunacast";
}  // namespace

class UpdateCheckTest : public DesktopTest {
protected:
    // The server's handler ignores the request and returns whatever answer_ holds at that moment.
    // mutex_ and answer_ are declared before server_, so they already exist when the server starts
    // taking requests on its own thread.
    UpdateCheckTest() : server_([this](const StubRequest&) { return answer(); }) {}
    // The window goes first, while server_ and log_ still exist. The members are then destroyed in
    // reverse order of declaration.
    ~UpdateCheckTest() override { window_.reset(); }

    // An empty updateServer leaves out the element entirely. NoCheckOrNoServerContactsNobody
    // relies on this to mean "no configured server".
    void writeSettings(bool checkAtStart, const std::string& updateServer) {
        std::string settings = "<settings><checkForUpdates>" + std::string(checkAtStart ? "1" : "0") + "</checkForUpdates>";
        if (!updateServer.empty()) settings += "<updateServer>" + updateServer + "</updateServer>";
        writeHomeFile("settings.xml", settings + "</settings>");
    }
    std::string serverSetting() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    // The recorder is attached only after createWindow. Lines logged while the window is built can
    // therefore miss log_, which is why the start-up test reads viewedLines() instead.
    void open() {
        createWindow();
        LogManager::instance()->addListener(&log_);
    }
    // This replaces the whole HTTP response, status line included. It takes effect on the next
    // request the server answers.
    void answerWith(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = StubHttpServer::response(status, body);
    }
    std::string answer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answer_;
    }
    UpdateWindow* updates() const { return window_->updateWindow(); }
    // The check's lines in the status page's log view (which shows info lines only), without their
    // times. The view hears the log from the start, before a test could add a recorder.
    std::vector<std::string> viewedLines() const {
        std::vector<std::string> lines;
        for (const QString& line : window_->statusPage()->logView()->toPlainText().split('\n')) {
            // mid(20) drops a fixed-width time prefix. A line shorter than that becomes empty and
            // matches no prefix below.
            const std::string text = line.mid(20).toStdString();
            for (const char* start : {"Checking for", "Could not connect", "Received invalid", "Found a new", "You are running"})
                if (text.rfind(start, 0) == 0) lines.push_back(text);
        }
        return lines;
    }
    // Waits for the status line to show `text` and no check to run.
    bool showsFinal(const std::string& text) {
        // Both conditions are needed. The final text alone could be seen while the check's work is
        // still finishing, and the tests close or reuse the window right after.
        return waitUntil([&] {
            return updates()->statusLine()->text().toStdString() == text && !updates()->isChecking();
        });
    }

    std::mutex mutex_;
    std::string answer_ = StubHttpServer::response(200, "3.1.0b1");
    StubHttpServer server_;
    LogRecorder log_;
};

// Each case opens a fresh window with the start-up check on. An answer equal to the running
// version keeps the window hidden, while "3.1.0" shows it with its download link.
TEST_F(UpdateCheckTest, TheStartUpCheckShowsTheWindowOnlyForANewerVersion) {
    struct Case {
        std::string body, text;
        bool shown;
    };
    for (const Case& c : {Case{"3.1.0b1", kLatest, false}, Case{"3.1.0", "Found a new version (Zunacast 3.1.0)", true}}) {
        SCOPED_TRACE(c.body);
        answerWith(200, c.body);
        writeSettings(true, serverSetting());
        // server_ lives across both cases, so the count is taken relative to this baseline. Each
        // start-up must add exactly one request.
        const size_t before = server_.requestCount();
        open();
        ASSERT_TRUE(showsFinal(c.text)) << updates()->statusLine()->text().toStdString();
        EXPECT_EQ(c.shown, updates()->isVisible());
        EXPECT_EQ(c.shown, updates()->downloadLink()->isVisible());
        EXPECT_TRUE(waitUntil([&] { return viewedLines() == std::vector<std::string>{UpdateWindow::kChecking, c.text}; }))
            << ::testing::PrintToString(viewedLines());

        ASSERT_EQ(before + 1, server_.requestCount());
        const StubRequest request = server_.requests().back();
        EXPECT_EQ("GET", request.method);
        EXPECT_EQ("/zunacast/currentmilestone.php", request.target);
        EXPECT_EQ("127.0.0.1", request.header("host"));
        if (c.shown) {
            saveScreenshot(updates(), "update-newer-version");
            // Clicking the link must record exactly one opened URL, the download page, in the
            // fixture's urls_.
            QTest::mouseClick(updates()->downloadLink(), Qt::LeftButton);
            EXPECT_EQ(QStringList{"https://www.zunacast.example/download.php"}, urls_.opened);
        }
        // Close, reset and clear so the next case starts with a new window, a new start-up check
        // and an empty recorder.
        window_->close();
        window_.reset();
        log_.clear();
    }
}

// With the start-up check off, the menu action both shows the window at once and runs a check.
TEST_F(UpdateCheckTest, EveryAnswerIsReportedAsPlainTextInTheStatusLine) {
    writeSettings(false, serverSetting());
    open();
    ASSERT_NE(nullptr, action("Check For Updates"));
    action("Check For Updates")->trigger();
    EXPECT_TRUE(updates()->isVisible());
    ASSERT_TRUE(showsFinal(kLatest));
    EXPECT_FALSE(updates()->downloadLink()->isVisible());
    saveScreenshot(updates(), "update-latest");

    struct Case {
        const char* screenshot;
        int status;
        std::string body, text;
        bool link;
    };
    // A CR LF body differs from the running version, so it counts as newer, with its controls
    // escaped as %0D%0A. HTML stays literal because the line is plain text. A 404 is invalid even
    // with a valid body. A 4097-byte body is reported as not connecting.
    const Case cases[] = {
        {"update-line-break", 200, "3.1.0b1\r\n", "Found a new version (Zunacast 3.1.0b1%0D%0A)", true},
        {"update-html", 200, "<b>4.0</b><img src=\"http://127.0.0.1/x.png\">",
         "Found a new version (Zunacast <b>4.0</b><img src=\"http://127.0.0.1/x.png\">)", true},
        {"update-invalid-response", 404, "3.1.0b1", UpdateWindow::kInvalidResponse, false},
        {"update-too-long", 200, std::string(4097, '9'), UpdateWindow::kCouldNotConnect, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screenshot);
        answerWith(c.status, c.body);
        // Check Again reuses the open window, and each click fetches the answer just set by
        // answerWith.
        QTest::mouseClick(updates()->checkAgainButton(), Qt::LeftButton);
        ASSERT_TRUE(showsFinal(c.text)) << updates()->statusLine()->text().toStdString();
        EXPECT_EQ(Qt::PlainText, updates()->statusLine()->textFormat());
        EXPECT_EQ(c.link, updates()->downloadLink()->isVisible());
        EXPECT_TRUE(log_.has(kLogInfo, kCategory, c.text));
        saveScreenshot(updates(), c.screenshot);
    }
}

TEST_F(UpdateCheckTest, AClosedPortCannotBeReached) {
    int closedPort = 0;
    { closedPort = StubHttpServer([](const StubRequest&) { return std::string(); }).port(); }
    writeSettings(false, "127.0.0.1:" + std::to_string(closedPort));
    open();
    window_->checkForUpdates();
    ASSERT_TRUE(showsFinal(UpdateWindow::kCouldNotConnect));
    EXPECT_FALSE(updates()->downloadLink()->isVisible());
    saveScreenshot(updates(), "update-could-not-connect");
}

TEST_F(UpdateCheckTest, CheckAgainWhileACheckRunsStartsNoOther) {
    writeSettings(false, serverSetting());
    open();
    // hold() keeps the request unanswered, and waitUntilHolding() confirms it arrived. The two
    // clicks below therefore land while a check is running.
    server_.hold();
    window_->checkForUpdates();
    ASSERT_TRUE(server_.waitUntilHolding());
    ASSERT_TRUE(waitUntil([&] { return updates()->statusLine()->text() == UpdateWindow::kChecking; }));
    saveScreenshot(updates(), "update-checking");
    QTest::mouseClick(updates()->checkAgainButton(), Qt::LeftButton);
    QTest::mouseClick(updates()->checkAgainButton(), Qt::LeftButton);
    server_.release();
    ASSERT_TRUE(showsFinal(kLatest));
    // Both clicks were ignored: one request in total, and the checking line was logged once.
    EXPECT_EQ(1u, server_.requestCount());
    EXPECT_EQ(1, log_.count(kCategory, UpdateWindow::kChecking));
}

// Without a configured server, start-up yields only the checking and could-not-connect lines, and
// no case ever reaches server_.
TEST_F(UpdateCheckTest, NoCheckOrNoServerContactsNobody) {
    struct Case {
        bool checkAtStart;
        std::vector<std::string> lines;
    };
    // Without a configured server the check says it could not connect, without a connection.
    for (const Case& c : {Case{false, {}}, Case{true, {UpdateWindow::kChecking, UpdateWindow::kCouldNotConnect}}}) {
        SCOPED_TRACE(c.checkAtStart);
        writeSettings(c.checkAtStart, "");
        open();
        if (c.checkAtStart) {
            ASSERT_TRUE(showsFinal(UpdateWindow::kCouldNotConnect));
        }
        EXPECT_TRUE(waitUntil([&] { return viewedLines() == c.lines; })) << ::testing::PrintToString(viewedLines());
        EXPECT_FALSE(updates()->isVisible());
        window_->close();
        window_.reset();
        log_.clear();
    }
    EXPECT_EQ(0u, server_.requestCount());
}

TEST_F(UpdateCheckTest, ClosingWhileTheServerStaysSilentEndsCleanly) {
    server_.hold();
    writeSettings(true, serverSetting());
    open();
    ASSERT_TRUE(server_.waitUntilHolding());
    // The check times out on the client side, so after close() no check runs and could-not-connect
    // is logged.
    window_->close();  // waits for the check, which the client's time-out ends
    EXPECT_TRUE(window_->isClosed());
    EXPECT_FALSE(updates()->isChecking());
    EXPECT_TRUE(log_.contains(kCategory, UpdateWindow::kCouldNotConnect));
}

TEST(UpdateTextTest, ControlCharactersAreEscaped) {
    // The length 11 is given because the literal contains a NUL. Bytes below 0x20 and 0x7F become
    // %XX in upper-case hex, while '~' and the high byte 0xE9 pass through unchanged.
    EXPECT_EQ("a%00b%09c%0D%0A%1F%7F~\xE9", UpdateWindow::escapeControls(std::string("a\0b\tc\r\n\x1f\x7f~\xE9", 11)));
    EXPECT_EQ("3.1.0b1", UpdateWindow::runningVersion());
}
