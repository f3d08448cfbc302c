#pragma once

#include <QDialog>
#include <mutex>
#include <string>
#include <thread>

class LinkLabel;
class QLabel;
class QPushButton;

// "Check For Updates": asks the update server which version is current and says whether a newer
// one exists. The check runs on a thread of its own, one at a time; it never touches a widget, but
// hands its texts to the window thread. It only reports: nothing is downloaded, and the link opens
// the configured download page, never an address from the answer. Closing the window hides it.
class UpdateWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kCategory = "UpdateDialog";
    static constexpr const char* kChecking = "Checking for new updates";
    static constexpr const char* kCouldNotConnect = "Could not connect to the update server";
    static constexpr const char* kInvalidResponse = "Received invalid response from the update server";

    // `updateServer`: "host" or "host:port" (port 80 when none); empty contacts nobody.
    UpdateWindow(std::string updateServer, QString downloadUrl, QWidget* parent = nullptr);
    ~UpdateWindow() override;  // finish()

    // The running version ("3.1.0b1") and the path that asks for the current one.
    static std::string runningVersion();
    static std::string queryPath();
    // The answer as the status line and the log show it: bytes below 0x20 and 0x7F as %XX.
    static std::string escapeControls(const std::string& text);

    QLabel* statusLine() const { return status_; }
    LinkLabel* downloadLink() const { return link_; }
    QPushButton* checkAgainButton() const { return checkAgain_; }
    bool isChecking() const;

public slots:
    // Starts a check unless one is running.
    void startUpdateCheck();

public:
    // Waits for a running check and starts no more: the check logs, so this comes before the log
    // manager goes away.
    void finish();

private:
    void runCheck();
    // The window keeps its width; its height follows the status line.
    void fitHeight();
    // Logs `text` and shows it (and, for a newer version, the link and the window) on the window thread.
    void report(const std::string& text, bool newer);

    const std::string updateServer_;
    const QString downloadUrl_;
    QLabel* status_;
    LinkLabel* link_;
    QPushButton* checkAgain_;

    mutable std::mutex mutex_;  // guards running_, finished_ and thread_
    bool running_ = false;
    bool finished_ = false;
    std::thread thread_;
};
