/*
 * Edits one access rule: allow or deny, whom it covers (everyone, a group or a user) and an
 * optional IP address. The constructor spreads the rule over radio buttons, a combo box whose item
 * data encodes the target, and four address fields. accept() validates the input and writes
 * everything back into the referenced rule, and closing the dialog any other way leaves the rule
 * untouched. The free functions show rules as rows of a three-column list, resolving guids to
 * names through the user manager.
 */
#include "desktop/PermissionDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/Text.h"
#include "core/Version.h"
#include "security/UserManager.h"

namespace {
// Entries of the "User or Group" list: "" for everyone, "g:" + guid, "u:" + guid.
QString groupKey(const Guid& guid) { return "g:" + QString::fromStdString(guid); }
// The prefixes keep a group and a user with the same guid apart and tell accept() which field to
// fill.
QString userKey(const Guid& guid) { return "u:" + QString::fromStdString(guid); }
}  // namespace

PermissionDialog::PermissionDialog(Permission& rule, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      rule_(rule),
      allow_(new QRadioButton("Allow")),
      deny_(new QRadioButton("Deny")),
      who_(new QComboBox),
      restrict_(new QCheckBox("Enable IP address restriction")) {
    setWindowTitle("Add Permission");

    (rule.allowed ? allow_ : deny_)->setChecked(true);
    auto* permissionBox = new QGroupBox("Permission");
    auto* permissionLayout = new QHBoxLayout(permissionBox);
    permissionLayout->addWidget(allow_);
    permissionLayout->addWidget(deny_);
    permissionLayout->addStretch();

    // Everyone carries an empty key, which accept() turns into empty group and user guids.
    who_->addItem("Everyone", QString());
    if (UserManager* users = UserManager::instance()) {
        for (const Group& group : users->getGroups()) who_->addItem(displayText(group.name()), groupKey(group.guid()));
        for (const User& user : users->getUsers()) who_->addItem(displayText(user.name()), userKey(user.guid()));
    }
    // An empty key finds the Everyone entry, and a group guid takes precedence over a user guid.
    QString wanted;
    if (!rule.groupGuid.empty())
        wanted = groupKey(rule.groupGuid);
    else if (!rule.userGuid.empty())
        wanted = userKey(rule.userGuid);
    // findData gives -1 when the rule's group or user no longer exists, and setCurrentIndex(-1)
    // then leaves the combo box blank.
    const int index = who_->findData(wanted);
    who_->setCurrentIndex(index);
    // A rule for someone removed must not turn into a rule for everybody: nothing is selected.
    namedGone_ = index < 0;
    auto* whoBox = new QGroupBox("User or Group");
    (new QVBoxLayout(whoBox))->addWidget(who_);

    auto* addressBox = new QGroupBox("IP Address");
    auto* fields = new QHBoxLayout;
    QStringList parts = QString::fromStdString(rule.remoteAddress).split('.');
    for (int i = 0; i < 4; ++i) {
        // A stored address is split on dots, one part per field. For example, "10.0.5" fills three
        // fields and leaves the fourth empty.
        address_[i] = new QLineEdit(!rule.remoteAddress.empty() && i < parts.size() ? parts[i] : QString());
        address_[i]->setMaxLength(3);
        address_[i]->setFixedWidth(48);
        address_[i]->setAlignment(Qt::AlignCenter);
        // From here on the fields follow the check box.
        connect(restrict_, &QCheckBox::toggled, address_[i], &QWidget::setEnabled);
        if (i) fields->addWidget(new QLabel("."));
        fields->addWidget(address_[i]);
    }
    fields->addStretch();
    restrict_->setChecked(!rule.remoteAddress.empty());
    // setChecked emits toggled only on a change, so an unchecked box would leave the fields
    // enabled; this sets their starting state explicitly.
    for (QLineEdit* field : address_) field->setEnabled(restrict_->isChecked());
    auto* addressLayout = new QVBoxLayout(addressBox);
    addressLayout->addWidget(restrict_);
    addressLayout->addLayout(fields);

    auto* buttons = new QDialogButtonBox;
    buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &PermissionDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PermissionDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(permissionBox);
    layout->addWidget(whoBox);
    layout->addWidget(addressBox);
    layout->addWidget(buttons);
    setMinimumWidth(320);
}

void PermissionDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Warns once per dialog. The call is queued so the message box opens over the dialog after it
    // is shown, not inside showEvent.
    if (namedGone_ && !toldGone_) {
        toldGone_ = true;
        QMetaObject::invokeMethod(this, [this] { warn(kGoneMessage); }, Qt::QueuedConnection);
    }
}

void PermissionDialog::accept() {
    std::string pattern;
    // Without the restriction the address is stored empty, which the list shows as "Any".
    if (restrict_->isChecked()) {
        QStringList parts;
        for (QLineEdit* field : address_) parts << field->text().trimmed();
        pattern = parts.join('.').toStdString();
        if (!isValidIpAddress(pattern, true)) {
            warn("IP address is not valid");
            return;
        }
    }
    // A blank target from a removed group or user blocks saving until the user picks one.
    if (who_->currentIndex() < 0) {
        warn(kGoneMessage);
        return;
    }
    const QString key = who_->currentData().toString();
    rule_.allowed = allow_->isChecked();
    // The key's prefix decides which guid is set and clears the other one; both are cleared for
    // Everyone.
    rule_.groupGuid = key.startsWith("g:") ? key.mid(2).toStdString() : Guid();
    rule_.userGuid = key.startsWith("u:") ? key.mid(2).toStdString() : Guid();
    rule_.remoteAddress = pattern;
    QDialog::accept();
}

void PermissionDialog::warn(const QString& text) {
    QMessageBox box(QMessageBox::Warning, Version::kProduct, text, QMessageBox::Ok, this);
    box.exec();
}

QStringList permissionRowTexts(const Permission& rule) {
    QString name = "Everyone";
    UserManager* users = UserManager::instance();
    if (!rule.groupGuid.empty()) {
        Group group;
        // A guid that no longer resolves is shown raw in place of a name.
        name = users && users->findGroupByGuid(rule.groupGuid, &group) ? displayText(group.name())
                                                                      : QString::fromStdString(rule.groupGuid);
    } else if (!rule.userGuid.empty()) {
        User user;
        name = users && users->findUserByGuid(rule.userGuid, &user) ? displayText(user.name())
                                                                   : QString::fromStdString(rule.userGuid);
    }
    // The three texts match the columns set in preparePermissionList(): name, address or "Any",
    // and "Yes" or "No".
    return {name, rule.remoteAddress.empty() ? QString("Any") : QString::fromStdString(rule.remoteAddress),
            rule.allowed ? "Yes" : "No"};
}

void preparePermissionList(QTreeWidget* list) {
    list->setHeaderLabels({"Name", "IP Address", "Allowed"});
    list->setColumnWidth(0, 160);
    list->setColumnWidth(1, 110);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Right clicks emit customContextMenuRequested instead of opening a default menu.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
}

void fillPermissionList(QTreeWidget* list, const PermissionList& rules) {
    list->clear();
    // Each item is parented to the list when constructed, and the list's clear() above deletes the
    // old rows.
    for (const Permission& rule : rules) new QTreeWidgetItem(list, permissionRowTexts(rule));
}
