/*
 * Checks an update server for a newer version on a worker thread and shows the answer in a
 * fixed-width dialog. startUpdateCheck() runs runCheck() on thread_. runCheck() asks the server
 * and passes each status line to report(), which logs it and queues the widget update to the
 * window's thread. mutex_ guards running_, finished_ and thread_. finish(), which the destructor
 * calls, stops new checks and joins the last thread.
 */
#include "desktop/UpdateWindow.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "core/LogManager.h"
#include "desktop/LinkLabel.h"
#include "desktop/Text.h"
#include "core/Version.h"
#include "http/HttpClientRequest.h"
#include "http/HttpClientResponse.h"

namespace {
constexpr uint16_t kDefaultPort = 80;
constexpr int kWidth = 400;

// "host" or "host:port"; false for an empty host or a port that is not 1-65535.
bool parseServer(const std::string& server, std::string& host, uint16_t& port) {
    // The last colon splits host from port. "updates:8080" gives host "updates" and port 8080, and
    // no colon keeps port 80. "updates:", ":80" and "updates:70000" all fail.
    const size_t colon = server.rfind(':');
    host = server.substr(0, colon);
    port = kDefaultPort;
    if (colon != std::string::npos) {
        const std::string digits = server.substr(colon + 1);
        // Allowing at most five digits keeps strtol far from overflow before the range check.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long number = std::strtol(digits.c_str(), nullptr, 10);
        if (number < 1 || number > 65535) return false;
        port = static_cast<uint16_t>(number);
    }
    return !host.empty();
}
}  // namespace

UpdateWindow::UpdateWindow(std::string updateServer, QString downloadUrl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      updateServer_(std::move(updateServer)),
      downloadUrl_(std::move(downloadUrl)),
      status_(new QLabel),
      link_(new LinkLabel(QString("Download it now from the %1 website").arg(Version::kProduct))),
      checkAgain_(new QPushButton("Check Again")) {
    setWindowTitle("Check For Updates");
    // The answer comes from the network: never rich text, so it cannot bring links or pictures.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    link_->hide();
    connect(link_, &LinkLabel::clicked, this, [this] { QDesktopServices::openUrl(QUrl(downloadUrl_)); });
    connect(checkAgain_, &QPushButton::clicked, this, &UpdateWindow::startUpdateCheck);

    auto* group = new QGroupBox("Status");
    auto* inside = new QVBoxLayout(group);
    inside->addWidget(status_);
    inside->addWidget(link_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(checkAgain_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // The width stays; the height follows the status line, which an answer can make long.
    setFixedWidth(kWidth);
    fitHeight();
}

void UpdateWindow::fitHeight() {
    layout()->activate();
    // Activating first makes the size hints reflect the current status text. The wrapped label's
    // height depends on its width, so the height is asked for at kWidth.
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth) : sizeHint().height());
}

UpdateWindow::~UpdateWindow() { finish(); }

std::string UpdateWindow::runningVersion() { return std::string(Version::kNumber) + Version::kMilestone; }

std::string UpdateWindow::queryPath() {
    // A non-empty milestone string picks the first path.
    return *Version::kMilestone ? "/zunacast/currentmilestone.php" : "/zunacast/currentversion.php";
}

// Bytes below 0x20, and 0x7F, become %XX, so a newline becomes "%0A". Bytes from 0x80 up are kept,
// leaving UTF-8 intact for displayText.
std::string UpdateWindow::escapeControls(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool UpdateWindow::isChecking() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void UpdateWindow::startUpdateCheck() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A click while a check runs, or after finish(), does nothing. running_ turns false only after
    // runCheck's last locked step, so joining the finished thread here never waits on the mutex
    // held here.
    if (running_ || finished_) return;
    if (thread_.joinable()) thread_.join();  // the last check has ended; only its thread remains
    running_ = true;
    thread_ = std::thread([this] { runCheck(); });
}

// The thread is joined outside the lock because runCheck takes mutex_ at its end. Setting
// finished_ first stops any new check from starting.
void UpdateWindow::finish() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        ending = std::move(thread_);
    }
    if (ending.joinable()) ending.join();
}

void UpdateWindow::runCheck() {
    report(kChecking, false);
    // An unparsable server leaves this text, and no request is made.
    std::string text = kCouldNotConnect;
    bool newer = false;
    std::string host;
    uint16_t port = 0;
    // Without a configured server there is nobody to ask: no connection, no name lookup.
    if (parseServer(updateServer_, host, port)) {
        HttpClientRequest request(host, queryPath(), port);
        HttpClientResponse response;
        if (!request.execute(response)) {
            text = kCouldNotConnect;
        } else if (response.getStatusCode() != 200) {
            text = kInvalidResponse;
        } else if (response.getBody() != runningVersion()) {
            text = std::string("Found a new version (") + Version::kProduct + " " + response.getBody() + ")";
            newer = true;
        } else {
            text = std::string("You are running the latest available version of ") + Version::kProduct;
        }
    }
    report(text, newer);
    // running_ is cleared last, after the final report is queued, so isChecking() stays true until
    // the thread has nothing left to do.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

void UpdateWindow::report(const std::string& text, bool newer) {
    const std::string shown = escapeControls(text);
    LOG_INFO(kCategory, "%s", shown.c_str());
    QMetaObject::invokeMethod(
        this,
        [this, line = displayText(shown), newer, checking = text == kChecking] {
            status_->setText(line);
            // The link belongs to the answer of the check that found the newer version.
            if (checking) link_->hide();
            if (newer) link_->show();
            // A hidden window lays its children out only once shown, so fit after showing.
            if (newer && !isVisible()) show();
            fitHeight();
        },
        Qt::QueuedConnection);
}
