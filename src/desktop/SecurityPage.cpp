/*
 * Lists each site from the site manager as a top-level row, with its permission rules as child
 * rows, and edits those rules through PermissionDialog. Every row stores its site's position in
 * sites_ and its rule's position in that site's list, with -1 for the rule on site rows. Menu
 * actions and double-clicks pass these numbers on, and each action reloads the whole tree
 * afterwards, so the numbers are rebuilt after every change. Showing the page also reloads it.
 */
#include "desktop/SecurityPage.h"

#include <QGroupBox>
#include <algorithm>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/PermissionDialog.h"
#include "desktop/Text.h"
#include "site/Site.h"
#include "site/SiteManager.h"

namespace {
constexpr int kSiteRole = Qt::UserRole;
constexpr int kRuleRole = Qt::UserRole + 1;  // -1 on a site row

// A null row, such as a click on empty space, gives -1 for both, which disables every menu entry.
int siteOf(const QTreeWidgetItem* row) { return row ? row->data(0, kSiteRole).toInt() : -1; }
int ruleOf(const QTreeWidgetItem* row) { return row ? row->data(0, kRuleRole).toInt() : -1; }
}  // namespace

SecurityPage::SecurityPage(QWidget* parent) : QWidget(parent), tree_(new QTreeWidget) {
    preparePermissionList(tree_);
    tree_->setRootIsDecorated(true);
    tree_->setExpandsOnDoubleClick(false);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = createMenu(position);
        menu->exec(tree_->viewport()->mapToGlobal(position));
        // The menu returned by createMenu belongs to the caller, so it is deleted here once it
        // closes.
        delete menu;
    });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        if (ruleOf(row) < 0) {
            row->setExpanded(!row->isExpanded());
            return;
        }
        const int site = siteOf(row), rule = ruleOf(row);
        // Queued so the signal handler returns before editRule's reload clears the tree and
        // deletes the row that was clicked.
        QMetaObject::invokeMethod(this, [this, site, rule] { editRule(site, rule); }, Qt::QueuedConnection);
    });

    auto* box = new QGroupBox("Site Permissions");
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->addWidget(tree_);
    auto* note = new QLabel(kNote);
    note->setWordWrap(true);
    boxLayout->addWidget(note);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(box);
    reload();
}

QMenu* SecurityPage::createMenu(const QPoint& position) {
    QTreeWidgetItem* row = tree_->itemAt(position);
    if (row) tree_->setCurrentItem(row);
    const int site = siteOf(row), rule = ruleOf(row);
    auto* menu = new QMenu(this);
    // Rule rows also carry their site's index, so Add also works from a rule row and adds to that
    // rule's site.
    menu->addAction("Add", this, [this, site] { addRule(site); })->setEnabled(site >= 0);
    menu->addAction("Edit", this, [this, site, rule] { editRule(site, rule); })->setEnabled(rule >= 0);
    menu->addAction("Remove", this, [this, site, rule] { removeRule(site, rule); })->setEnabled(rule >= 0);
    return menu;
}

void SecurityPage::showEvent(QShowEvent* event) {
    reload();
    QWidget::showEvent(event);
}

void SecurityPage::reload() {
    // Sites whose rules were hidden stay so.
    std::vector<const Site*> collapsed;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (!tree_->topLevelItem(i)->isExpanded() && i < static_cast<int>(sites_.size()))
            collapsed.push_back(sites_[i].get());
    tree_->clear();
    SiteManager* manager = SiteManager::instance();
    // With no manager instance the tree stays empty.
    sites_ = manager ? manager->getSites() : std::vector<std::shared_ptr<Site>>();
    const QIcon picture = style()->standardIcon(QStyle::SP_DriveNetIcon);
    for (size_t s = 0; s < sites_.size(); ++s) {
        auto* siteRow = new QTreeWidgetItem(tree_, QStringList{displayText(sites_[s]->getName())});
        siteRow->setIcon(0, picture);
        siteRow->setData(0, kSiteRole, static_cast<int>(s));
        siteRow->setData(0, kRuleRole, -1);
        siteRow->setFirstColumnSpanned(true);
        const std::vector<Permission> rules = sites_[s]->getPermissions();
        for (size_t r = 0; r < rules.size(); ++r) {
            auto* ruleRow = new QTreeWidgetItem(siteRow, permissionRowTexts(rules[r]));
            ruleRow->setData(0, kSiteRole, static_cast<int>(s));
            ruleRow->setData(0, kRuleRole, static_cast<int>(r));
        }
        // Only sites found in the remembered set stay collapsed; new sites start expanded.
        siteRow->setExpanded(std::find(collapsed.begin(), collapsed.end(), sites_[s].get()) == collapsed.end());
    }
}

std::shared_ptr<Site> SecurityPage::site(int index) const {
    return index >= 0 && index < static_cast<int>(sites_.size()) ? sites_[index] : nullptr;
}

void SecurityPage::addRule(int siteIndex) {
    std::shared_ptr<Site> target = site(siteIndex);
    if (!target) return;
    Permission rule;
    // New rules start as allow rules; the dialog writes its fields into rule only on OK.
    rule.allowed = true;
    PermissionDialog dialog(rule, this);
    if (dialog.exec() == QDialog::Accepted) target->addPermission(rule);
    reload();
}

void SecurityPage::editRule(int siteIndex, int ruleIndex) {
    std::shared_ptr<Site> target = site(siteIndex);
    if (!target || ruleIndex < 0) return;
    const std::vector<Permission> rules = target->getPermissions();
    // Rechecks the index against a fresh copy of the rules, since the list may have changed after
    // the row was built.
    if (ruleIndex >= static_cast<int>(rules.size())) return;
    Permission rule = rules[ruleIndex];
    PermissionDialog dialog(rule, this);
    if (dialog.exec() == QDialog::Accepted) target->updatePermission(ruleIndex, rule);
    reload();
}

void SecurityPage::removeRule(int siteIndex, int ruleIndex) {
    std::shared_ptr<Site> target = site(siteIndex);
    if (target && ruleIndex >= 0) target->removePermission(ruleIndex);
    reload();
}
