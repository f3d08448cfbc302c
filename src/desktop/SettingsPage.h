#pragma once

#include <QWidget>

class QComboBox;

class AppSettings;
class LinkLabel;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

// The "Settings" tab: pages "Server", "General", "Indexing", "SSL" and "Logging" over
// conf/server.xml and settings.xml. Fields load when the tab is shown; any edit enables "Save
// Changes", which writes every page, saves both files and disables itself.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxSessionTimeoutSeconds = 2147483;  // its milliseconds fit the 32-bit key

    explicit SettingsPage(AppSettings& settings, QWidget* parent = nullptr);

    QTreeWidget* pageTree() const { return pages_; }
    bool showPage(const QString& title);
    QPushButton* saveButton() const { return save_; }
    QLineEdit* field(const QString& name) const;  // by the label it stands beside
    QCheckBox* box(const QString& text) const;
    // The account whose shares devices on the network see ("Devices").
    QComboBox* accountChoice() const { return account_; }
    QListWidget* generalList() const { return general_; }
    QPushButton* browseButton(const QString& fieldName) const;
    LinkLabel* helpLink() const { return help_; }

    // The log file pattern with its folder replaced by `folder`, keeping the file name.
    static QString logPathInFolder(const QString& pattern, const QString& folder);

public slots:
    void reload();
    void saveChanges();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void addPage(const QString& title, QWidget* page);
    QLineEdit* addField(const QString& name, bool password = false);
    QCheckBox* addBox(const QString& text);
    void changed();

    AppSettings& settings_;
    QTreeWidget* pages_;
    QStackedWidget* stack_;
    QPushButton* save_;
    QListWidget* general_;
    QComboBox* account_;
    LinkLabel* help_ = nullptr;
    bool loading_ = false;
};
