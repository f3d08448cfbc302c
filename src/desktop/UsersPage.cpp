/*
 * Fills two lists from `UserManager` in `reload`, each row keeping its record's guid under
 * `kGuidRole`. Context menus and double-clicks route to handlers that look the record up by guid
 * and run a dialog on a local copy. The handlers then save through the manager and end with
 * `reload`. Edits are saved against the revision they were read at, and a stale result shows a
 * warning; `reload` also runs each time the page is shown.
 */
#include "desktop/UsersPage.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

#include "desktop/GroupDialog.h"
#include "desktop/Text.h"
#include "desktop/UserDialog.h"
#include "core/Version.h"
#include "security/UserManager.h"

namespace {
constexpr int kGuidRole = Qt::UserRole;

QTreeWidget* recordList(const QString& column) {
    auto* list = new QTreeWidget;
    list->setHeaderLabels({column});
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Rows keep the order the manager returns.
    list->setSortingEnabled(false);
    return list;
}

// A null row gives an empty guid, which the edit handlers reject at once.
QString rowGuid(const QTreeWidgetItem* row) { return row ? row->data(0, kGuidRole).toString() : QString(); }

// Add, Edit and Delete; the last two only on a row.
QMenu* recordMenu(QWidget* parent, QTreeWidget* list, const QPoint& position, const std::function<void()>& add,
                  const std::function<void(const QString&)>& edit, const std::function<void(const QString&)>& remove) {
    // `position` is in viewport coordinates; the row under it becomes current so the menu visibly
    // applies to it.
    QTreeWidgetItem* row = list->itemAt(position);
    if (row) list->setCurrentItem(row);
    // The guid is copied when the menu is built, so a `reload` that deletes the rows cannot affect
    // it.
    const QString guid = rowGuid(row);
    auto* menu = new QMenu(parent);
    menu->addAction("Add", parent, add);
    menu->addAction("Edit", parent, [edit, guid] { edit(guid); })->setEnabled(row != nullptr);
    menu->addAction("Delete", parent, [remove, guid] { remove(guid); })->setEnabled(row != nullptr);
    return menu;
}
}  // namespace

UsersPage::UsersPage(QWidget* parent) : QWidget(parent), users_(recordList("Users")), groups_(recordList("Groups")) {
    auto* usersBox = new QGroupBox("Users");
    (new QVBoxLayout(usersBox))->addWidget(users_);
    auto* groupsBox = new QGroupBox("Groups");
    (new QVBoxLayout(groupsBox))->addWidget(groups_);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(usersBox);
    layout->addWidget(groupsBox);

    connect(users_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = createUserMenu(position);
        // `exec` blocks until the menu closes, and the chosen action has already run and reloaded
        // by then.
        menu->exec(users_->viewport()->mapToGlobal(position));
        delete menu;
    });
    connect(groups_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = createGroupMenu(position);
        menu->exec(groups_->viewport()->mapToGlobal(position));
        delete menu;
    });
    // Queued: the dialog must not run, and the list be refilled, inside the list's own click handling.
    connect(users_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        // The guid is read now, before a `reload` can delete the row.
        QMetaObject::invokeMethod(this, [this, guid = rowGuid(row)] { editUser(guid); }, Qt::QueuedConnection);
    });
    connect(groups_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        QMetaObject::invokeMethod(this, [this, guid = rowGuid(row)] { editGroup(guid); }, Qt::QueuedConnection);
    });
    reload();
}

QMenu* UsersPage::createUserMenu(const QPoint& position) {
    return recordMenu(
        this, users_, position, [this] { addUser(); }, [this](const QString& guid) { editUser(guid); },
        [this](const QString& guid) { deleteUser(guid); });
}

QMenu* UsersPage::createGroupMenu(const QPoint& position) {
    return recordMenu(
        this, groups_, position, [this] { addGroup(); }, [this](const QString& guid) { editGroup(guid); },
        [this](const QString& guid) { deleteGroup(guid); });
}

void UsersPage::showEvent(QShowEvent* event) {
    reload();
    QWidget::showEvent(event);
}

void UsersPage::reload() {
    UserManager* manager = UserManager::instance();
    // The lists are emptied before the manager check, so no manager means empty lists.
    users_->clear();
    groups_->clear();
    if (!manager) return;
    for (const User& user : manager->getUsers()) {
        auto* row = new QTreeWidgetItem(users_, QStringList{displayText(user.name())});
        row->setData(0, kGuidRole, QString::fromStdString(user.guid()));
    }
    for (const Group& group : manager->getGroups()) {
        auto* row = new QTreeWidgetItem(groups_, QStringList{displayText(group.name())});
        row->setData(0, kGuidRole, QString::fromStdString(group.guid()));
    }
}

namespace {
const QString kChangedMeanwhile = "This record was changed by someone else while you edited it; your changes were not saved.";
}  // namespace

void UsersPage::addUser() {
    UserManager* manager = UserManager::instance();
    User user;
    UserDialog dialog(user, true, this);
    // Cancelling adds nothing; with no manager an accepted user is also dropped.
    if (dialog.exec() == QDialog::Accepted && manager) manager->addUser(user);
    reload();
}

void UsersPage::editUser(const QString& guid) {
    UserManager* manager = UserManager::instance();
    User user;
    // Returns before the dialog and without reloading.
    if (guid.isEmpty() || !manager) return;
    // The record is copied into `user`; if it is gone, the lists are refreshed so its row
    // disappears.
    if (!manager->findUserByGuid(guid.toStdString(), &user)) {
        warn("User no longer exists");
        reload();
        return;
    }
    // The dialog writes only into the local copy; nothing reaches the manager unless the dialog is
    // accepted with changes.
    UserDialog dialog(user, false, this);
    // Saved only over the record the dialog was filled from: a page may have changed it meanwhile.
    if (dialog.exec() == QDialog::Accepted && user.hasChanges() &&
        manager->updateUserAt(user, user.revision()) == UserManager::Update::kStale)
        warn(kChangedMeanwhile);
    // Runs on every path, including cancel, so the names shown follow the manager.
    reload();
}

void UsersPage::deleteUser(const QString& guid) {
    UserManager* manager = UserManager::instance();
    User user;
    // There is no confirmation step; an unknown guid only refreshes the lists.
    if (manager && manager->findUserByGuid(guid.toStdString(), &user)) manager->removeUser(user);
    reload();
}

void UsersPage::addGroup() {
    UserManager* manager = UserManager::instance();
    Group group;
    GroupDialog dialog(group, true, this);
    if (dialog.exec() == QDialog::Accepted && manager) manager->addGroup(group);
    reload();
}

void UsersPage::editGroup(const QString& guid) {
    UserManager* manager = UserManager::instance();
    Group group;
    if (guid.isEmpty() || !manager) return;
    if (!manager->findGroupByGuid(guid.toStdString(), &group)) {
        warn("Group no longer exists");
        reload();
        return;
    }
    GroupDialog dialog(group, false, this);
    // Same revision check as for users: a `kStale` result leaves the stored group as it was and
    // warns.
    if (dialog.exec() == QDialog::Accepted && group.hasChanges() &&
        manager->updateGroupAt(group, group.revision()) == UserManager::Update::kStale)
        warn(kChangedMeanwhile);
    reload();
}

void UsersPage::deleteGroup(const QString& guid) {
    UserManager* manager = UserManager::instance();
    Group group;
    if (manager && manager->findGroupByGuid(guid.toStdString(), &group)) manager->removeGroup(group);
    reload();
}

void UsersPage::warn(const QString& text) {
    // A modal warning owned by the page, titled with the product name.
    QMessageBox box(QMessageBox::Warning, Version::kProduct, text, QMessageBox::Ok, this);
    box.exec();
}
