/*
 * Builds a settings tab of six pages (Server, General, Indexing, SSL, Devices and Logging), listed
 * in a title tree beside a stacked widget. The fields and checkboxes made by addField and addBox
 * are not kept as members. Later code finds them by object name (field, browseButton) or by exact
 * checkbox text (box), so a renamed label must change in every lookup. reload copies values from
 * ConfigManager and AppSettings into the widgets, and saveChanges writes every widget back and
 * saves both stores. Any edit reports through changed, which enables the save button unless a
 * reload is under way.
 */
#include "desktop/SettingsPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <algorithm>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "desktop/AppSettings.h"
#include "dlna/DlnaServer.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "desktop/Choosers.h"
#include "desktop/Format.h"
#include "desktop/LinkLabel.h"
#include "desktop/Text.h"

namespace {
// Its exact text, newline included, is also the key that box() uses to find this checkbox.
const char* const kUpnpText =
    "Check this box if your router is UPnP certified and want to\nauto-configure port forwarding.";

const char* const kDevicesText = "Let televisions and players on the local network find this server";

// The rows of the General page, in order, with their settings.
const std::pair<const char*, const char*> kGeneralRows[] = {
    {"Auto-start server at startup", AppSettings::kAutoStart},
    {"Automatically check for updates", AppSettings::kCheckForUpdates},
    {"Confirm application exit", AppSettings::kConfirmExit},
    {"Minimize to tray", AppSettings::kMinimizeToTray},
};

// Reads a string setting by its key and converts it for display with displayText.
QString text(ConfigManager* config, const TextSetting& setting) {
    return displayText(config->getString(setting.key));
}

// Puts a line edit and its Browse button on one margin-free row, with the edit taking the spare
// width.
QWidget* withBrowse(QLineEdit* field, QPushButton* browse) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field, 1);
    layout->addWidget(browse);
    return row;
}

QLabel* note(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}
}  // namespace

SettingsPage::SettingsPage(AppSettings& settings, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      pages_(new QTreeWidget),
      stack_(new QStackedWidget),
      save_(new QPushButton("Save Changes")),
      general_(new QListWidget),
      account_(new QComboBox) {
    pages_->setHeaderHidden(true);
    pages_->setRootIsDecorated(false);
    pages_->setFixedWidth(90);
    pages_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(pages_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item) stack_->setCurrentIndex(pages_->indexOfTopLevelItem(item));
    });

    // Server
    auto* server = new QWidget;
    auto* serverForm = new QFormLayout(server);
    serverForm->addRow("Address", addField("Address"));
    help_ = new LinkLabel("- What is this?");
    // The link opens an address that AppSettings builds from the page path.
    connect(help_, &LinkLabel::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(settings_.websitePage("/setup_server_address.php"))));
    });
    serverForm->addRow("", help_);
    serverForm->addRow("Port", addField("Port"));
    serverForm->addRow(addBox(kUpnpText));
    serverForm->addRow("Max connected sessions", addField("Max connected sessions"));
    serverForm->addRow("Session timeout (seconds)", addField("Session timeout (seconds)"));
    addPage("Server", server);

    // General
    for (const auto& row : kGeneralRows) {
        // One checkable row per kGeneralRows entry, in array order. reload and saveChanges map row
        // i to kGeneralRows[i].second, so the list and the array must keep the same length and
        // order.
        auto* item = new QListWidgetItem(row.first, general_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    // itemChanged also fires when a row's check state changes, which is how ticking a row enables
    // saving. The initial unchecked states are set before this connection exists.
    connect(general_, &QListWidget::itemChanged, this, &SettingsPage::changed);
    addPage("General", general_);

    // Indexing
    auto* indexing = new QWidget;
    auto* indexingLayout = new QVBoxLayout(indexing);
    indexingLayout->addWidget(addField("Pattern"));
    indexingLayout->addWidget(note("The pattern describes what files should be indexed by the server and must be "
                                   "formatted as a valid regular expression."));
    indexingLayout->addWidget(addBox("Include hidden files and folders"));
    indexingLayout->addStretch();
    addPage("Indexing", indexing);

    // SSL
    auto* ssl = new QWidget;
    auto* sslForm = new QFormLayout(ssl);
    sslForm->addRow(addBox("Enable SSL encryption"));
    for (const char* name : {"Certificate file", "Certificate key file"}) {
        auto* browse = new QPushButton("Browse");
        // The button's object name is the field name plus " Browse", which is the name
        // browseButton looks up.
        browse->setObjectName(QString(name) + " Browse");
        QLineEdit* target = addField(name);
        connect(browse, &QPushButton::clicked, this, [this, target] {
            // An empty result, as from a cancelled chooser, leaves the field unchanged.
            const QString file = Choosers::chooseFile(this, target->text());
            if (!file.isEmpty()) target->setText(file);
        });
        sslForm->addRow(name, withBrowse(target, browse));
    }
    // Typed text never shows; OpenSSL needs the pass phrase, so the file keeps it in clear.
    sslForm->addRow("Certificate key password", addField("Certificate key password", true));
    sslForm->addRow("", note("Password will be stored in plain text"));
    addPage("SSL", ssl);

    // Devices: televisions, receivers and players on the local network.
    auto* devices = new QWidget;
    auto* devicesForm = new QFormLayout(devices);
    devicesForm->addRow(addBox(kDevicesText));
    QLineEdit* name = addField("Name on devices");
    // The placeholder shows the default name while the field is empty. Saving writes the trimmed
    // text, so an empty field is stored as empty.
    name->setPlaceholderText(QString::fromStdString(DlnaServer::defaultFriendlyName()));
    devicesForm->addRow("Name on devices", name);
    account_->setObjectName("Account");
    // Changing the account enables saving; the signals from reload's clear and refill are ignored
    // through loading_.
    connect(account_, &QComboBox::currentIndexChanged, this, &SettingsPage::changed);
    devicesForm->addRow("Account", account_);
    devicesForm->addRow("", note("Devices see the shares this account may use from their address. Without an "
                                 "account they see nothing."));
    devicesForm->addRow("Networks answered", addField("Networks answered"));
    devicesForm->addRow("", note("Only devices with an address in these networks (address/length, separated by "
                                 "spaces) get an answer. Changes act when the server starts again."));
    addPage("Devices", devices);

    // Logging
    auto* logging = new QWidget;
    auto* loggingForm = new QFormLayout(logging);
    auto* logBrowse = new QPushButton("Browse");
    logBrowse->setObjectName("Server log path Browse");
    QLineEdit* logPath = addField("Server log path");
    connect(logBrowse, &QPushButton::clicked, this, [this, logPath] {
        const QString folder = Choosers::chooseFolder(this, logPath->text());
        // With logs/server.log in the field and /var/log chosen, the field becomes
        // /var/log/server.log.
        if (!folder.isEmpty()) logPath->setText(logPathInFolder(logPath->text(), folder));
    });
    loggingForm->addRow("Server log path", withBrowse(logPath, logBrowse));
    addPage("Logging", logging);

    // Starts disabled; only changed enables it, and reload and saveChanges disable it again.
    save_->setEnabled(false);
    connect(save_, &QPushButton::clicked, this, &SettingsPage::saveChanges);
    auto* body = new QHBoxLayout;
    body->addWidget(pages_);
    body->addWidget(stack_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);
    // Fills the fields once at construction; showEvent reloads them again each time the tab is
    // shown.
    reload();
}

bool SettingsPage::showPage(const QString& title) {
    for (int i = 0; i < pages_->topLevelItemCount(); ++i) {
        if (pages_->topLevelItem(i)->text(0) == title) {
            pages_->setCurrentItem(pages_->topLevelItem(i));
            return true;
        }
    }
    return false;
}

// Finds the edit by the object name that addField gave it, not by any visible label.
QLineEdit* SettingsPage::field(const QString& name) const { return findChild<QLineEdit*>(name); }

QCheckBox* SettingsPage::box(const QString& text) const {
    // Searches every checkbox child in turn; the text must match exactly, and the first match
    // wins.
    for (QCheckBox* candidate : findChildren<QCheckBox*>())
        if (candidate->text() == text) return candidate;
    return nullptr;
}

QPushButton* SettingsPage::browseButton(const QString& fieldName) const {
    return findChild<QPushButton*>(fieldName + " Browse");
}

QString SettingsPage::logPathInFolder(const QString& pattern, const QString& folder) {
    // The result is -1 when the pattern has no slash, and then the whole pattern is taken as the
    // file name.
    const int slash = pattern.lastIndexOf('/');
    QString base = folder;
    while (base.size() > 1 && base.endsWith('/')) base.chop(1);
    // For pattern logs/server.log, folder /var/tmp/ gives /var/tmp/server.log. Folder / or ///
    // reduces to /, which gives /server.log rather than //server.log.
    return (base == "/" ? QString() : base) + "/" + (slash < 0 ? pattern : pattern.mid(slash + 1));
}

void SettingsPage::showEvent(QShowEvent* event) {
    // Reloading on every show discards unsaved edits made before the tab was left.
    reload();
    QWidget::showEvent(event);
}

void SettingsPage::reload() {
    ConfigManager* config = ConfigManager::instance();
    // Without a config instance nothing is loaded, and loading_ and the save button stay as they
    // were.
    if (!config) return;
    // Set while filling, so the textChanged and toggled signals from the setText and setChecked
    // calls below do not enable saving.
    loading_ = true;
    // Each lookup is used without a null check, so every name used here must match a widget built
    // in the constructor.
    field("Address")->setText(text(config, Settings::kServerAddress));
    field("Port")->setText(QString::number(config->getInt(Settings::kServerPort.key)));
    box(kUpnpText)->setChecked(settings_.getBool(AppSettings::kUpnpEnabled));
    field("Max connected sessions")->setText(QString::number(config->getInt(Settings::kMaxSessions.key)));
    // The key holds milliseconds and the field shows whole seconds; integer division drops the
    // remainder, so 90500 shows as 90.
    field("Session timeout (seconds)")->setText(QString::number(config->getInt(Settings::kSessionTimeout.key) / 1000));
    for (int row = 0; row < general_->count(); ++row)
        general_->item(row)->setCheckState(settings_.getBool(kGeneralRows[row].second) ? Qt::Checked : Qt::Unchecked);
    field("Pattern")->setText(text(config, Settings::kFilePattern));
    box("Include hidden files and folders")->setChecked(config->getBool(Settings::kIncludeHidden.key));
    box("Enable SSL encryption")->setChecked(config->getBool(Settings::kSslEnabled.key));
    field("Certificate file")->setText(text(config, Settings::kSslCertificateFile));
    field("Certificate key file")->setText(text(config, Settings::kSslCertificateKeyFile));
    field("Certificate key password")->setText(text(config, Settings::kSslCertificateKeyPassword));
    field("Server log path")->setText(text(config, Settings::kLogPath));
    // When the key is absent, the checkbox shows the setting's own default value.
    box(kDevicesText)->setChecked(config->has(Settings::kDlnaEnabled.key) ? config->getBool(Settings::kDlnaEnabled.key)
                                                                         : Settings::kDlnaEnabled.defaultValue);
    field("Name on devices")->setText(text(config, Settings::kDlnaFriendlyName));
    // An absent key shows the default networks, while a stored empty value stays empty.
    field("Networks answered")->setText(config->has(Settings::kDlnaNetworks.key) ? text(config, Settings::kDlnaNetworks)
                                                                                : QString(Settings::kDlnaNetworks.defaultValue));
    const QString account = text(config, Settings::kDlnaAccount);
    account_->clear();
    // The first entry carries empty data and stands for no account.
    account_->addItem("(none)", QString());
    // Each user is listed with their name as both text and data; the data is what saveChanges
    // stores.
    if (UserManager* users = UserManager::instance()) {
        for (const User& user : users->getUsers()) {
            const QString userName = QString::fromStdString(user.name());
            account_->addItem(userName, userName);
        }
    }
    // An account that is gone stays shown, so that saving other settings does not drop it unseen.
    if (!account.isEmpty() && account_->findData(account) < 0) account_->addItem(account, account);
    // When nothing matches, findData gives -1 and std::max selects row 0, the no-account entry.
    account_->setCurrentIndex(std::max(0, account_->findData(account)));
    loading_ = false;
    // Disabled after loading, since the fields now match the stored values.
    save_->setEnabled(false);
}

void SettingsPage::saveChanges() {
    ConfigManager* config = ConfigManager::instance();
    if (!config) return;
    // Server
    config->setString(Settings::kServerAddress.key, field("Address")->text().toStdString());
    // The port and session count go through parseNumber and toInt32 before being stored as ints.
    config->setInt(Settings::kServerPort.key, toInt32(parseNumber(field("Port")->text())));
    settings_.setBool(AppSettings::kUpnpEnabled, box(kUpnpText)->isChecked());
    config->setInt(Settings::kMaxSessions.key, toInt32(parseNumber(field("Max connected sessions")->text())));
    const int64_t seconds = parseNumber(field("Session timeout (seconds)")->text());
    // Seconds are clamped to 0..kMaxSessionTimeoutSeconds before scaling to milliseconds. For
    // example, 90 is stored as 90000, -5 as 0, and 3000000 as 2147483000, which still fits a
    // 32-bit int.
    config->setInt(Settings::kSessionTimeout.key,
                   static_cast<int>(std::clamp<int64_t>(seconds, 0, kMaxSessionTimeoutSeconds) * 1000));
    // General
    for (int row = 0; row < general_->count(); ++row)
        settings_.setBool(kGeneralRows[row].second, general_->item(row)->checkState() == Qt::Checked);
    // Indexing
    config->setString(Settings::kFilePattern.key, field("Pattern")->text().toStdString());
    config->setBool(Settings::kIncludeHidden.key, box("Include hidden files and folders")->isChecked());
    // SSL
    config->setBool(Settings::kSslEnabled.key, box("Enable SSL encryption")->isChecked());
    config->setString(Settings::kSslCertificateFile.key, field("Certificate file")->text().toStdString());
    config->setString(Settings::kSslCertificateKeyFile.key, field("Certificate key file")->text().toStdString());
    config->setString(Settings::kSslCertificateKeyPassword.key,
                      field("Certificate key password")->text().toStdString());
    // Devices
    config->setBool(Settings::kDlnaEnabled.key, box(kDevicesText)->isChecked());
    config->setString(Settings::kDlnaFriendlyName.key, field("Name on devices")->text().trimmed().toStdString());
    // Stores the selected entry's data, not its text, so choosing (none) stores an empty account.
    config->setString(Settings::kDlnaAccount.key, account_->currentData().toString().toStdString());
    config->setString(Settings::kDlnaNetworks.key, field("Networks answered")->text().trimmed().toStdString());
    // Logging
    config->setString(Settings::kLogPath.key, field("Server log path")->text().toStdString());

    // Both stores are saved on every save, whichever page changed.
    config->save();
    settings_.save();
    save_->setEnabled(false);
}

void SettingsPage::addPage(const QString& title, QWidget* page) {
    stack_->addWidget(page);
    // Appends the title row in step with the stack page, which keeps their indexes equal; the
    // first page added becomes current.
    auto* item = new QTreeWidgetItem(pages_, QStringList{title});
    if (pages_->topLevelItemCount() == 1) pages_->setCurrentItem(item);
}

QLineEdit* SettingsPage::addField(const QString& name, bool password) {
    auto* edit = new QLineEdit;
    // The object name is how field() finds this edit later, so names must be unique across all
    // pages.
    edit->setObjectName(name);
    if (password) edit->setEchoMode(QLineEdit::Password);
    connect(edit, &QLineEdit::textChanged, this, &SettingsPage::changed);
    return edit;
}

QCheckBox* SettingsPage::addBox(const QString& text) {
    auto* check = new QCheckBox(text);
    // toggled fires both for user clicks and for setChecked calls, hence the loading_ check in
    // changed.
    connect(check, &QCheckBox::toggled, this, &SettingsPage::changed);
    return check;
}

void SettingsPage::changed() {
    // loading_ is true only inside reload, so fills done in code never enable saving.
    if (!loading_) save_->setEnabled(true);
}
