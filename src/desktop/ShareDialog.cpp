/*
 * Edits one Share through a two-page dialog. The constructor copies the share's fields into
 * widgets and its rules into working_. The rule menu and double-click change only working_, and
 * validate() is the one place that writes back into the referenced share. Writes happen only after
 * every check passes, so a rejected OK leaves the share as it was. The path seen at opening is
 * kept apart, so a moved existing share can still be offered re-indexing after the new path is
 * stored.
 */
#include "desktop/ShareDialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/Utilities.h"
#include "desktop/Choosers.h"
#include "desktop/Format.h"
#include "desktop/PermissionDialog.h"
#include "desktop/Text.h"
#include "core/Version.h"
#include "media/ShareManager.h"

namespace {
// Rules match only position by position, so the same rules in another order count as different:
// [A, B] against [B, A] returns false, and validate() writes the list back.
bool sameRules(const PermissionList& a, const PermissionList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].userGuid != b[i].userGuid || a[i].groupGuid != b[i].groupGuid ||
            a[i].remoteAddress != b[i].remoteAddress || a[i].allowed != b[i].allowed)
            return false;
    }
    return true;
}
}  // namespace

ShareDialog::ShareDialog(Share& share, bool isNew, QWidget* parent)
    : RecordDialog(isNew ? "Add share" : "Edit share", parent),
      share_(share),
      isNew_(isNew),
      openedPath_(share.path()),
      working_(share.permissions()),
      path_(new QLineEdit(displayText(share.path()))),
      browse_(new QPushButton("Browse")),
      name_(new QLineEdit(displayText(share.name()))),
      autoIndex_(new QCheckBox("Enable automatic indexing")),
      watch_(new QCheckBox("Follow changes on disk (new, changed and deleted files show within seconds)")),
      interval_(new QLineEdit(QString::number(share.autoIndexInterval()))),
      rules_(new QTreeWidget) {
    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString folder = Choosers::chooseFolder(this, path_->text());
        if (!folder.isEmpty()) path_->setText(folder);
    });
    autoIndex_->setChecked(share.autoIndex());
    watch_->setChecked(share.watch());
    // The interval field starts in the checkbox's state and then follows each toggle, so it is
    // editable only while automatic indexing is on.
    interval_->setEnabled(autoIndex_->isChecked());
    interval_->setFixedWidth(70);
    connect(autoIndex_, &QCheckBox::toggled, interval_, &QWidget::setEnabled);

    auto* setup = new QWidget;
    auto* form = new QFormLayout;
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(path_, 1);
    pathRow->addWidget(browse_);
    form->addRow("Path", pathRow);
    form->addRow("Virtual name", name_);
    auto* intervalRow = new QHBoxLayout;
    intervalRow->addWidget(new QLabel("Automatic indexing interval (minutes)"));
    intervalRow->addWidget(interval_);
    intervalRow->addStretch();
    auto* setupLayout = new QVBoxLayout(setup);
    setupLayout->setContentsMargins(0, 0, 0, 0);
    setupLayout->addLayout(form);
    setupLayout->addSpacing(8);
    setupLayout->addWidget(watch_);
    setupLayout->addWidget(autoIndex_);
    setupLayout->addLayout(intervalRow);
    setupLayout->addStretch();

    preparePermissionList(rules_);
    fillPermissionList(rules_, working_);
    // The menu's actions fire inside exec, before the menu is deleted here.
    connect(rules_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = createRuleMenu(position);
        menu->exec(rules_->viewport()->mapToGlobal(position));
        delete menu;
    });
    // The row's index is taken now, but editRule runs later from the event loop, after the
    // double-click handling has returned; editRule checks the index against working_ again.
    connect(rules_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        const int index = rules_->indexOfTopLevelItem(row);
        QMetaObject::invokeMethod(this, [this, index] { editRule(index); }, Qt::QueuedConnection);
    });
    auto* permissions = new QWidget;
    auto* permissionsLayout = new QVBoxLayout(permissions);
    permissionsLayout->setContentsMargins(0, 0, 0, 0);
    permissionsLayout->addWidget(rules_);

    addPage("Setup", setup);
    addPage("Permissions", permissions);
    resize(560, 320);
}

// Edit and Remove capture the index of the row under the cursor, or -1 on empty space, where they
// are disabled; making that row current shows which rule they act on.
QMenu* ShareDialog::createRuleMenu(const QPoint& position) {
    QTreeWidgetItem* row = rules_->itemAt(position);
    if (row) rules_->setCurrentItem(row);
    const int index = row ? rules_->indexOfTopLevelItem(row) : -1;
    auto* menu = new QMenu(this);
    menu->addAction("Add", this, &ShareDialog::addRule);
    menu->addAction("Edit", this, [this, index] { editRule(index); })->setEnabled(row != nullptr);
    menu->addAction("Remove", this, [this, index] { removeRule(index); })->setEnabled(row != nullptr);
    return menu;
}

// A new rule starts allowed and joins working_ only if the dialog is accepted; the list is redrawn
// from working_ so rows and indexes stay aligned.
void ShareDialog::addRule() {
    Permission rule;
    rule.allowed = true;
    PermissionDialog dialog(rule, this);
    if (dialog.exec() != QDialog::Accepted) return;
    working_.push_back(rule);
    fillPermissionList(rules_, working_);
}

// The dialog edits a copy, so cancelling leaves working_ unchanged; out-of-range indexes,
// including -1, do nothing.
void ShareDialog::editRule(int index) {
    if (index < 0 || index >= static_cast<int>(working_.size())) return;
    Permission rule = working_[index];
    PermissionDialog dialog(rule, this);
    if (dialog.exec() != QDialog::Accepted) return;
    working_[index] = rule;
    fillPermissionList(rules_, working_);
}

// Removing shifts later rules down by one, and the redraw makes each row's index match working_
// again.
void ShareDialog::removeRule(int index) {
    if (index < 0 || index >= static_cast<int>(working_.size())) return;
    working_.erase(working_.begin() + index);
    fillPermissionList(rules_, working_);
}

bool ShareDialog::ask(const QString& question) {
    QMessageBox box(QMessageBox::Question, Version::kProduct, question, QMessageBox::Yes | QMessageBox::No, this);
    return box.exec() == QMessageBox::Yes;
}

// An empty name or path, or a name another share already uses, shows a warning and returns false
// before anything is written.
bool ShareDialog::validate() {
    const std::string name = name_->text().toStdString();
    const std::string path = path_->text().toStdString();
    if (name.empty()) {
        warn("Virtual name is not valid");
        return false;
    }
    if (path.empty()) {
        warn("Path is not valid");
        return false;
    }
    ShareManager* shares = ShareManager::instance();
    // The lookup runs only when equalsIgnoringCase finds the new name different from the share's
    // own, so a share can keep its own name.
    if (!equalsIgnoringCase(name, share_.name()) && shares && shares->findShareByName(name)) {
        warn("Share already exists");
        return false;
    }

    // Each setter is called only when its value differs, so fields the user left alone are not
    // written.
    if (name != share_.name()) share_.setName(name);
    if (path != share_.path()) share_.setPath(path);
    if (autoIndex_->isChecked() != share_.autoIndex()) share_.setAutoIndex(autoIndex_->isChecked());
    if (watch_->isChecked() != share_.watch()) share_.setWatch(watch_->isChecked());
    if (const int32_t minutes = toInt32(parseNumber(interval_->text())); minutes != share_.autoIndexInterval())
        share_.setAutoIndexInterval(minutes);
    if (!sameRules(working_, share_.permissions())) share_.setPermissions(working_);

    // This compares against openedPath_, not share_.path(), which was just set to path. The
    // question is asked only for an existing share whose path differs from the one it opened with.
    reindex_ = !isNew_ && path != openedPath_ && ask(kReindexQuestion);
    // On Yes, a share left with no rules gets one allowed rule whose other fields keep their
    // defaults. On No it stays empty. OK succeeds either way.
    if (share_.permissions().empty() && ask(kAccessQuestion)) {
        Permission everyone;
        everyone.allowed = true;
        share_.setPermissions({everyone});
    }
    return true;
}
