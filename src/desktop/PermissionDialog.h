#pragma once

#include <QDialog>

#include "security/Permission.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QTreeWidget;

// "Add Permission": allow or deny, for everyone, a group or a user, from any address or a pattern.
// Writes the rule handed in on OK.
class PermissionDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kGoneMessage = "The user or group this permission applies to no longer exists";

    PermissionDialog(Permission& rule, QWidget* parent = nullptr);

    QRadioButton* allowButton() const { return allow_; }
    QRadioButton* denyButton() const { return deny_; }
    QComboBox* userOrGroup() const { return who_; }
    QCheckBox* restrictAddress() const { return restrict_; }
    QLineEdit* addressField(int index) const { return address_[index]; }

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void warn(const QString& text);

    Permission& rule_;
    QRadioButton* allow_;
    QRadioButton* deny_;
    QComboBox* who_;
    QCheckBox* restrict_;
    QLineEdit* address_[4];
    bool namedGone_ = false;
    bool toldGone_ = false;
};

// The texts of a rule's row: "Name" (the user's or group's name, "Everyone" for neither),
// "IP Address" ("Any" for none) and "Allowed" ("Yes"/"No").
QStringList permissionRowTexts(const Permission& rule);

// Fills a three-column rule list ("Name", "IP Address", "Allowed").
void fillPermissionList(QTreeWidget* list, const PermissionList& rules);
void preparePermissionList(QTreeWidget* list);
