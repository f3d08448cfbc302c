// The "Security" tab over the real site manager.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "DesktopFixture.h"
#include "desktop/PermissionDialog.h"
#include "desktop/SecurityPage.h"
#include "site/SiteManager.h"

// Opens the fifth tab of the main window and checks that the rule tree holds one site, Default. On
// a site row the context menu enables only its first action, which adds a deny rule for alice from
// 10.0.0.* through PermissionDialog. SiteManager then writes that rule into conf/sites.xml. The
// rule row's menu removes it again, and an emitted double click collapses the site. onModal sets
// the dialog's answers before the menu action that opens the dialog is triggered.
TEST_F(DesktopTest, SecurityTabEditsTheRulesOfASiteAndTheyReachSitesXml) {
    createWindow();
    EXPECT_EQ("Security", window_->tabs()->tabText(4));
    window_->tabs()->setCurrentIndex(4);
    auto* page = qobject_cast<SecurityPage*>(window_->tabs()->currentWidget());
    ASSERT_NE(nullptr, page);
    QTreeWidget* tree = page->ruleTree();
    ASSERT_EQ(1, tree->topLevelItemCount());
    QTreeWidgetItem* site = tree->topLevelItem(0);
    EXPECT_EQ("Default", site->text(0));
    // The count is kept because the site may already hold rules, and the new rule is expected at
    // index rulesBefore, the end of the list.
    const int rulesBefore = site->childCount();

    // On the site row: only "Add".
    std::unique_ptr<QMenu> siteMenu(page->createMenu(tree->visualItemRect(site).center()));
    EXPECT_TRUE(siteMenu->actions().at(0)->isEnabled());
    EXPECT_FALSE(siteMenu->actions().at(1)->isEnabled());
    EXPECT_FALSE(siteMenu->actions().at(2)->isEnabled());

    auto adding = onModal<PermissionDialog>([](PermissionDialog* dialog) {
        dialog->denyButton()->setChecked(true);
        dialog->restrictAddress()->setChecked(true);
        const char* fields[] = {"10", "0", "0", "*"};
        for (int i = 0; i < 4; ++i) dialog->addressField(i)->setText(fields[i]);
        dialog->userOrGroup()->setCurrentText("alice");
        dialog->accept();
    });
    siteMenu->actions().at(0)->trigger();
    ASSERT_TRUE(adding->answered());
    site = tree->topLevelItem(0);
    ASSERT_EQ(rulesBefore + 1, site->childCount());
    QTreeWidgetItem* added = site->child(rulesBefore);
    EXPECT_EQ((QStringList{"alice", "10.0.0.*", "No"}), (QStringList{added->text(0), added->text(1), added->text(2)}));
    saveScreenshot(window_.get(), "tab-security");

    // save must return 0 before conf/sites.xml is read back.
    ASSERT_EQ(0, SiteManager::instance()->save());
    EXPECT_NE(std::string::npos, readHomeFile("conf/sites.xml").find("<remoteAddress>10.0.0.*</remoteAddress>"));

    // Double-clicking the site hides its rules; the rule row's menu removes it.
    tree->expandAll();
    std::unique_ptr<QMenu> ruleMenu(page->createMenu(tree->visualItemRect(added).center()));
    ASSERT_EQ("Remove", ruleMenu->actions().at(2)->text());
    ASSERT_TRUE(ruleMenu->actions().at(2)->isEnabled());
    ruleMenu->actions().at(2)->trigger();
    EXPECT_EQ(rulesBefore, tree->topLevelItem(0)->childCount());
    // Emitting the signal directly runs the page's handler without synthesising mouse input.
    emit tree->itemDoubleClicked(tree->topLevelItem(0), 0);
    EXPECT_FALSE(tree->topLevelItem(0)->isExpanded());
}
