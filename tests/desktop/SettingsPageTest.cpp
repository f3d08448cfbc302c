// The "Settings" tab over the real configuration manager and settings.xml.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "DesktopFixture.h"
#include "desktop/Choosers.h"
#include "desktop/LinkLabel.h"
#include "desktop/SettingsPage.h"

namespace {
// Checks the Settings tab of the main window against the configuration the fixture wrote.
// SettingsTexts tests logPathInFolder on its own: the file name of the old log path, date pattern
// included, is put in the chosen folder. The DesktopTest walks every settings page and checks the
// loaded values. It then edits fields, boxes and the account choice, saves, and looks for the new
// values in both conf/server.xml and settings.xml. Finally it checks that an oversized timeout is
// clamped, that the help link opens its page and that restoring the defaults reloads the fields.
// kUpnp is the UPnP check box's label, used to find that box.
const char* const kUpnp = "Check this box if your router is UPnP certified and want to\nauto-configure port forwarding.";
}

TEST(SettingsTexts, LogFolderKeepsTheFileNamePattern) {
    // Each row holds an old path, a chosen folder and the expected path. The second row shows that
    // a trailing slash is not doubled, and the third that leading folders are dropped: a/b-%y.log
    // in / gives /b-%y.log.
    const char* cases[][3] = {
        {"logs/server-%y%m%d.log", "/srv/logs", "/srv/logs/server-%y%m%d.log"},
        {"server.log", "/var/log/", "/var/log/server.log"},
        {"a/b-%y.log", "/", "/b-%y.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(c[2], SettingsPage::logPathInFolder(c[0], c[1]).toStdString()) << c[0];
}

TEST_F(DesktopTest, SettingsTabLoadsEditsAndSavesBothFiles) {
    createWindow();
    EXPECT_EQ("Settings", window_->tabs()->tabText(3));
    window_->tabs()->setCurrentIndex(3);
    SettingsPage* page = window_->settingsPage();
    ASSERT_EQ(page, window_->tabs()->currentWidget());

    QStringList pages;
    for (int i = 0; i < page->pageTree()->topLevelItemCount(); ++i) {
        pages << page->pageTree()->topLevelItem(i)->text(0);
        // Each page is shown before its screenshot, so the image holds that page.
        page->showPage(pages.last());
        saveScreenshot(window_.get(), "tab-settings-" + pages.last().toLower());
    }
    EXPECT_EQ((QStringList{"Server", "General", "Indexing", "SSL", "Devices", "Logging"}), pages);
    QStringList general;
    for (int row = 0; row < page->generalList()->count(); ++row) general << page->generalList()->item(row)->text();
    EXPECT_EQ((QStringList{"Auto-start server at startup", "Automatically check for updates", "Confirm application exit",
                           "Minimize to tray"}),
              general);
    EXPECT_EQ(Qt::Checked, page->generalList()->item(1)->checkState());  // checkForUpdates defaults to 1

    // Save starts disabled, and the first edit enables it.
    EXPECT_FALSE(page->saveButton()->isEnabled());
    EXPECT_EQ("127.0.0.1", page->field("Address")->text());
    EXPECT_EQ(QString::number(port_), page->field("Port")->text());
    EXPECT_EQ("45", page->field("Session timeout (seconds)")->text());
    EXPECT_EQ(QLineEdit::Password, page->field("Certificate key password")->echoMode());
    // Devices on the network: off, and seeing nothing until an account is chosen.
    const QString devices = "Let televisions and players on the local network find this server";
    EXPECT_FALSE(page->box(devices)->isChecked());
    EXPECT_EQ("(none)", page->accountChoice()->currentText());
    // The choice lists exactly one account, alice, after (none).
    EXPECT_EQ((QStringList{"(none)", "alice"}), [&] {
        QStringList names;
        for (int i = 0; i < page->accountChoice()->count(); ++i) names << page->accountChoice()->itemText(i);
        return names;
    }());
    EXPECT_EQ("10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 127.0.0.0/8", page->field("Networks answered")->text());
    EXPECT_TRUE(page->field("Name on devices")->placeholderText().startsWith("Zunacast on "));

    page->field("Session timeout (seconds)")->setText("30");
    EXPECT_TRUE(page->saveButton()->isEnabled());
    page->generalList()->item(2)->setCheckState(Qt::Checked);
    page->box(kUpnp)->setChecked(true);
    page->field("Max connected sessions")->setText("25");
    page->box(devices)->setChecked(true);
    page->accountChoice()->setCurrentIndex(1);
    // The spaces around the network are trimmed on save, as the saved networks element shows.
    page->field("Networks answered")->setText(" 192.168.1.0/24 ");
    Choosers::setForTesting([](const QString&) { return QString("/srv/logs"); });
    // With the chooser returning /srv/logs, Browse keeps the file name pattern of the current log
    // path and gives the path checked below.
    QTest::mouseClick(page->browseButton("Server log path"), Qt::LeftButton);
    Choosers::setForTesting(nullptr);
    EXPECT_EQ("/srv/logs/server-%y%m%d.log", page->field("Server log path")->text());
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    EXPECT_FALSE(page->saveButton()->isEnabled());

    const std::string serverXml = readHomeFile("conf/server.xml");
    // The timeout is entered in seconds but stored in milliseconds, so 30 becomes 30000.
    EXPECT_NE(std::string::npos, serverXml.find("<sessionTimeout>30000</sessionTimeout>")) << serverXml;
    EXPECT_NE(std::string::npos, serverXml.find("<maxSessions>25</maxSessions>")) << serverXml;
    EXPECT_NE(std::string::npos, serverXml.find("<path>/srv/logs/server-%y%m%d.log</path>")) << serverXml;
    for (const char* element : {"<enabled>true</enabled>", "<account>alice</account>", "<networks>192.168.1.0/24</networks>"})
        EXPECT_NE(std::string::npos, serverXml.find(element)) << serverXml;
    const std::string settingsXml = readHomeFile("settings.xml");
    EXPECT_NE(std::string::npos, settingsXml.find("<confirmExit>1</confirmExit>")) << settingsXml;
    EXPECT_NE(std::string::npos, settingsXml.find("<upnpEnabled>1</upnpEnabled>")) << settingsXml;

    // A timeout too large for the key's milliseconds takes the largest that fits.
    page->field("Session timeout (seconds)")->setText("9999999999");
    page->saveChanges();
    // The stored value stays at or below 2147483647, the largest signed 32-bit int. The most whole
    // seconds that fit are 2147483, stored as 2147483000.
    EXPECT_NE(std::string::npos, readHomeFile("conf/server.xml").find("<sessionTimeout>2147483000</sessionTimeout>"));

    page->showPage("Server");
    // The link is followed on the Server page, and urls_ records the opened address instead of
    // launching a browser.
    QTest::mouseClick(page->helpLink(), Qt::LeftButton);
    EXPECT_EQ((QStringList{"https://www.zunacast.example/setup_server_address.php"}), urls_.opened);

    // Restoring the defaults shows them here too.
    auto yes = answerMessageBox(QMessageBox::Yes);
    action("Restore Default Settings")->trigger();
    EXPECT_EQ("8081", page->field("Port")->text());
    EXPECT_EQ(Qt::Unchecked, page->generalList()->item(2)->checkState());
    // After the defaults are loaded, nothing is left unsaved, so Save is disabled again.
    EXPECT_FALSE(page->saveButton()->isEnabled());
}
