#pragma once

#include <string>

#include "desktop/RecordDialog.h"
#include "security/User.h"

class AccountGeneralPage;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;

// "Add user" / "Edit user": pages "Setup", "General" and, for an existing user, "Statistics".
// On OK the fields are checked, then written into the record handed in (only changed fields are
// marked).
class UserDialog : public RecordDialog {
    Q_OBJECT
public:
    static constexpr const char* kHiddenPassword = "********";

    UserDialog(User& user, bool isNew, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* passwordField() const { return password_; }
    QCheckBox* disabledBox() const { return disabled_; }
    QListWidget* groupList() const { return groups_; }
    AccountGeneralPage* generalPage() const { return general_; }
    // The Statistics page's value for `label` ("Today", "Last login", ...); empty when absent.
    QString statistic(const QString& label) const;

protected:
    bool validate() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildSetup();
    QWidget* buildStatistics();

    User& user_;
    const bool isNew_;
    QLineEdit* name_;
    QLineEdit* password_;
    QCheckBox* disabled_;
    QListWidget* groups_;
    AccountGeneralPage* general_;
    QWidget* statistics_ = nullptr;
    // A password typed into the field; only this reaches setPassword.
    std::string newPassword_;
    bool passwordTyped_ = false;
};
