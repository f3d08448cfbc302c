// The "Users and Groups" tab and its dialogs over the real user manager.
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "DesktopFixture.h"
#include "ServerFixture.h"
#include "desktop/AccountGeneralPage.h"
#include "desktop/Format.h"
#include "desktop/GroupDialog.h"
#include "desktop/UserDialog.h"
#include "desktop/UsersPage.h"
#include "security/UserManager.h"

namespace {
// carol has no password element, which the edit test relies on for "Password is not valid".
const char* const kCarolXml =
    "<user><guid>00000000-0000-1000-8000-00000000000c</guid><name>carol</name></user>";  // no password

// Matches the exact button text and returns nullptr when no button has it.
QPushButton* button(QWidget* dialog, const QString& text) {
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>())
        if (candidate->text() == text) return candidate;
    return nullptr;
}

// Clicks OK; a validation message is answered and its text returned ("" when none came).
QString clickOk(QDialog* dialog) {
    // The watcher must be set before the click because a validation box is modal and would block
    // the click. It answers with Ok and captures the text.
    auto message = answerMessageBox(QMessageBox::Ok);
    QTest::mouseClick(button(dialog, "OK"), Qt::LeftButton);
    return message->watcher->answered() ? message->text : QString();
}

// Focus in, type, focus out: as a user fills the password field.
void typePassword(QLineEdit* field, const QString& text) {
    // The focus events are sent directly so the field's focus handlers run even when the window
    // has no real focus.
    QFocusEvent in(QEvent::FocusIn);
    QCoreApplication::sendEvent(field, &in);
    QTest::keyClicks(field, text);
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(field, &out);
}

// Each top-level page is shown and captured under its lower-cased name. The dialog then goes back
// to the first page, so the caller continues there.
void saveDialogPages(RecordDialog* dialog, const QString& prefix) {
    for (int i = 0; i < dialog->pageTree()->topLevelItemCount(); ++i) {
        const QString page = dialog->pageTree()->topLevelItem(i)->text(0);
        dialog->showPage(page);
        saveScreenshot(dialog, prefix + "-" + page.toLower());
    }
    dialog->showPage(dialog->pageTree()->topLevelItem(0)->text(0));
}

// A missing user records a failure but still returns a default User, so the test goes on.
User findUser(const std::string& name) {
    User user;
    EXPECT_TRUE(UserManager::instance()->findUserByName(name, &user)) << name;
    return user;
}

class UsersTabTest : public DesktopTest {
protected:
    // alice has a password and carol has none. Tab 1 is the users tab.
    void SetUp() override {
        writeHomeFile("conf/users.xml", "<users>" + userXml(kAliceGuid, "alice", "secret") + kCarolXml +
                                            "</users><groups></groups>");
        createWindow();
        window_->tabs()->setCurrentIndex(1);
        page_ = qobject_cast<UsersPage*>(window_->tabs()->currentWidget());
        ASSERT_NE(nullptr, page_);
    }

    // Matches column 0 exactly, so after a rename the row must be looked up by its new case. A
    // row's UserRole data holds the guid that editUser takes.
    QTreeWidgetItem* userRow(const QString& name) {
        for (int i = 0; i < page_->userList()->topLevelItemCount(); ++i)
            if (page_->userList()->topLevelItem(i)->text(0) == name) return page_->userList()->topLevelItem(i);
        return nullptr;
    }

    UsersPage* page_ = nullptr;
};
}  // namespace

TEST(Format, SizesAndNumbers) {
    // A size moves up a unit only above 1024 of the smaller one. For example, 1024 stays "1024.00
    // B" but 1536 is "1.50 KB", and 1048576 is "1024.00 KB" while one byte more gives "1.00 MB".
    const std::pair<int64_t, const char*> sizes[] = {
        {0, "0.00 B"},          {1024, "1024.00 B"},          {1536, "1.50 KB"},
        {1048576, "1024.00 KB"}, {1048577, "1.00 MB"},         {5368709120LL, "5.00 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(text, formatSize(bytes).toStdString()) << bytes;

    // parseNumber accepts surrounding spaces and a sign. Trailing text and values beyond 64 bits
    // give 0, while 9999999999 fits. toInt32 clamps that value to the 32-bit maximum.
    const std::pair<const char*, int64_t> numbers[] = {
        {"", 0}, {"abc", 0}, {"12", 12}, {" 7 ", 7}, {"-3", -3}, {"5x", 0}, {"99999999999999999999", 0},
        {"9999999999", 9999999999LL},
    };
    for (const auto& [text, value] : numbers) EXPECT_EQ(value, parseNumber(text)) << text;
    EXPECT_EQ(2147483647, toInt32(9999999999LL));
}

TEST_F(UsersTabTest, AddsAUserThroughTheDialogWithItsChecksAndLimits) {
    EXPECT_EQ("Users and Groups", window_->tabs()->tabText(1));
    EXPECT_EQ((QStringList{"alice", "carol"}),
              (QStringList{page_->userList()->topLevelItem(0)->text(0), page_->userList()->topLevelItem(1)->text(0)}));
    saveScreenshot(window_.get(), "tab-users-and-groups");

    // A point near the bottom of the list falls beside the rows. There only Add is enabled.
    std::unique_ptr<QMenu> beside(page_->createUserMenu(QPoint(5, page_->userList()->viewport()->height() - 5)));
    EXPECT_EQ("Add", beside->actions().at(0)->text());
    EXPECT_TRUE(beside->actions().at(0)->isEnabled());
    EXPECT_FALSE(beside->actions().at(1)->isEnabled());  // Edit
    EXPECT_FALSE(beside->actions().at(2)->isEnabled());  // Delete

    QStringList messages;
    // OK is clicked four times. An empty name is refused first. "ALICE" without a password is
    // refused for the password, before any duplicate check. With a password, the same name is
    // refused case-insensitively. "bob" is accepted and closes the dialog.
    auto dialogWatcher = onModal<UserDialog>([&](UserDialog* dialog) {
        EXPECT_EQ("Add user", dialog->windowTitle());
        EXPECT_EQ(2, dialog->pageTree()->topLevelItemCount());  // no statistics for a new user
        saveDialogPages(dialog, "dialog-add-user");
        messages << clickOk(dialog);
        QTest::keyClicks(dialog->nameField(), "ALICE");
        messages << clickOk(dialog);
        typePassword(dialog->passwordField(), "pw1");
        EXPECT_EQ(UserDialog::kHiddenPassword, dialog->passwordField()->text());
        messages << clickOk(dialog);
        dialog->nameField()->setText("bob");
        AccountGeneralPage* general = dialog->generalPage();
        EXPECT_FALSE(general->maxDownload()->isEnabled());
        general->maxDownloadEnabled()->setChecked(true);
        EXPECT_TRUE(general->maxDownload()->isEnabled());
        general->maxDownload()->setText("5");
        general->maxDownloadPeriod()->setCurrentText("Week");
        general->maxSessionsEnabled()->setChecked(true);
        // A non-numeric limit is stored as 0, not refused.
        general->maxSessions()->setText("lots");  // not a number: 0
        general->admin()->setChecked(true);
        messages << clickOk(dialog);
    });
    beside->actions().at(0)->trigger();
    ASSERT_TRUE(dialogWatcher->answered());
    EXPECT_EQ((QStringList{"Username is not valid", "Password is not valid", "User already exists", ""}), messages);

    ASSERT_NE(nullptr, userRow("bob"));
    const User bob = findUser("bob");
    EXPECT_TRUE(bob.checkPassword("pw1"));
    EXPECT_TRUE(bob.admin());
    EXPECT_TRUE(bob.maxDownloadEnabled());
    // The 5 typed into the field becomes 5242880 bytes (5 × 1024 × 1024). "Week" is stored as
    // period 2.
    EXPECT_EQ(5242880, bob.maxDownloadBytes());
    EXPECT_EQ(2, bob.maxDownloadPeriod());
    EXPECT_TRUE(bob.maxSessionsEnabled());
    EXPECT_EQ(0, bob.maxSessions());
}

TEST_F(UsersTabTest, EditKeepsAnUntouchedPasswordAndChecksRenames) {
    // The stored digest is kept to prove that edits without a new password leave it unchanged.
    const std::string aliceDigest = findUser("alice").password();

    struct Case {
        const char* user;
        std::function<void(UserDialog*)> edit;
        const char* message;
    };
    const Case cases[] = {
        // Another letter case of the own name needs no check; another user's name is refused.
        {"alice", [](UserDialog* d) { d->nameField()->setText("Alice"); }, ""},
        {"Alice", [](UserDialog* d) { d->nameField()->setText("carol"); }, "User already exists"},
        // Only another field changed: the stored digest stays.
        {"Alice", [](UserDialog* d) { d->generalPage()->browser()->setChecked(true); }, ""},
        // A user without a password cannot be saved, whatever else changed.
        {"carol", [](UserDialog* d) { d->generalPage()->admin()->setChecked(true); }, "Password is not valid"},
        // Entering and leaving the field without typing keeps the password.
        {"Alice", [](UserDialog* d) { typePassword(d->passwordField(), ""); }, ""},
    };
    for (const Case& c : cases) {
        // The default text makes a case fail if its dialog never opens. When OK is refused the
        // dialog stays visible, so Cancel closes it and editUser returns.
        QString message = "(no dialog)";
        auto watcher = onModal<UserDialog>([&](UserDialog* dialog) {
            EXPECT_EQ("Edit user", dialog->windowTitle());
            c.edit(dialog);
            message = clickOk(dialog);
            if (dialog->isVisible()) QTest::mouseClick(button(dialog, "Cancel"), Qt::LeftButton);
        });
        // The first case renames alice to "Alice", so the later cases look her up under the new
        // case.
        QTreeWidgetItem* row = userRow(c.user);
        ASSERT_NE(nullptr, row) << c.user;
        page_->editUser(row->data(0, Qt::UserRole).toString());
        EXPECT_EQ(c.message, message.toStdString()) << c.user;
    }
    const User alice = findUser("alice");
    EXPECT_EQ("Alice", alice.name());
    EXPECT_TRUE(alice.browser());
    EXPECT_EQ(aliceDigest, alice.password());
    EXPECT_FALSE(findUser("carol").admin());

    // A new password changes the digest in conf/users.xml.
    auto watcher = onModal<UserDialog>([&](UserDialog* dialog) {
        EXPECT_EQ(UserDialog::kHiddenPassword, dialog->passwordField()->text());
        typePassword(dialog->passwordField(), "new secret");
        clickOk(dialog);
    });
    page_->editUser(userRow("Alice")->data(0, Qt::UserRole).toString());
    // The save must return 0 before the file is read. The old digest must then be gone and the new
    // one present.
    ASSERT_EQ(0, UserManager::instance()->save());
    const std::string usersXml = readHomeFile("conf/users.xml");
    EXPECT_EQ(std::string::npos, usersXml.find(aliceDigest));
    EXPECT_NE(std::string::npos, usersXml.find(findUser("alice").password()));
    EXPECT_TRUE(findUser("alice").checkPassword("new secret"));
}

TEST_F(UsersTabTest, StatisticsDeleteAndARecordGoneBehindTheList) {
    QStringList values;
    auto watcher = onModal<UserDialog>([&](UserDialog* dialog) {
        // An existing user gets a third page, statistics, unlike the two pages shown for a new
        // user.
        ASSERT_EQ(3, dialog->pageTree()->topLevelItemCount());
        for (const char* label : {"Number of logins", "Last login", "Last known IP", "Today", "This week",
                                  "This month", "Total"})
            values << dialog->statistic(label);
        saveDialogPages(dialog, "dialog-edit-user");
        QTest::mouseClick(button(dialog, "Cancel"), Qt::LeftButton);
    });
    page_->editUser(userRow("alice")->data(0, Qt::UserRole).toString());
    // With no logins, both the last login and the last IP read "-", and each transfer period shows
    // zero bytes and zero files.
    EXPECT_EQ((QStringList{"0", "-", "-", "0.00 B ( 0 files)", "0.00 B ( 0 files)", "0.00 B ( 0 files)",
                           "0.00 B ( 0 files)"}),
              values);

    // Changed by someone else (a page) while the dialog is open: the window's save is refused.
    {
        auto stale = answerMessageBox(QMessageBox::Ok);
        auto editing = onModal<UserDialog>([&](UserDialog* dialog) {
            // The record changes between opening the dialog and pressing OK. The dialog's admin
            // change is refused while the other change stays.
            User meanwhile = findUser("alice");
            meanwhile.setBrowser(true);
            ASSERT_TRUE(UserManager::instance()->updateUser(meanwhile));
            dialog->generalPage()->admin()->setChecked(true);
            QTest::mouseClick(button(dialog, "OK"), Qt::LeftButton);
        });
        page_->editUser(userRow("alice")->data(0, Qt::UserRole).toString());
        EXPECT_TRUE(stale->text.contains("changed by someone else")) << stale->text.toStdString();
        EXPECT_TRUE(findUser("alice").browser());
        EXPECT_FALSE(findUser("alice").admin());
    }

    // Deleted by someone else while the row is still shown.
    const QString carolGuid = userRow("carol")->data(0, Qt::UserRole).toString();
    UserManager::instance()->removeUser(findUser("carol"));
    auto gone = answerMessageBox(QMessageBox::Ok);
    page_->editUser(carolGuid);
    EXPECT_EQ("User no longer exists", gone->text);
    EXPECT_EQ(nullptr, userRow("carol"));

    // Delete asks nothing.
    std::unique_ptr<QMenu> menu(
        page_->createUserMenu(page_->userList()->visualItemRect(userRow("alice")).center()));
    ASSERT_EQ("Delete", menu->actions().at(2)->text());
    ASSERT_TRUE(menu->actions().at(2)->isEnabled());
    menu->actions().at(2)->trigger();
    EXPECT_FALSE(UserManager::instance()->findUserByName("alice"));
    EXPECT_EQ(0, page_->userList()->topLevelItemCount());
}

TEST_F(UsersTabTest, GroupsWithTheirChecksAndMembership) {
    QStringList messages;
    // An empty name is refused and then cancelled. Any other name also turns on bypass limits, and
    // a refused name is cancelled as well.
    auto add = [&](const QString& name, bool screenshots) {
        auto watcher = onModal<GroupDialog>([&](GroupDialog* dialog) {
            EXPECT_EQ("Add group", dialog->windowTitle());
            if (screenshots) saveDialogPages(dialog, "dialog-add-group");
            if (name.isEmpty()) {
                messages << clickOk(dialog);
                QTest::mouseClick(button(dialog, "Cancel"), Qt::LeftButton);
                return;
            }
            dialog->nameField()->setText(name);
            dialog->generalPage()->bypassLimits()->setChecked(true);
            messages << clickOk(dialog);
            if (dialog->isVisible()) QTest::mouseClick(button(dialog, "Cancel"), Qt::LeftButton);
        });
        page_->addGroup();
    };
    add("", true);
    add("staff", false);
    add("friends", false);
    // "STAFF" clashes with "staff", so group names are compared case-insensitively.
    add("STAFF", false);
    EXPECT_EQ((QStringList{"Group name is not valid", "", "", "Group already exists"}), messages);
    ASSERT_EQ(2, page_->groupList()->topLevelItemCount());
    Group staff;
    ASSERT_TRUE(UserManager::instance()->findGroupByName("staff", &staff));
    EXPECT_TRUE(staff.bypassLimits());

    // Renaming in another letter case is accepted; to a taken name refused.
    QString renamed;
    auto rename = onModal<GroupDialog>([&](GroupDialog* dialog) {
        EXPECT_EQ("Edit group", dialog->windowTitle());
        // A rename to another group's name is refused. A different case of the group's own name is
        // accepted, so the concatenated result ends with an empty second message.
        dialog->nameField()->setText("friends");
        renamed = clickOk(dialog);
        dialog->nameField()->setText("Staff");
        renamed += "|" + clickOk(dialog);
    });
    page_->editGroup(QString::fromStdString(staff.guid()));
    EXPECT_EQ("Group already exists|", renamed);
    ASSERT_TRUE(UserManager::instance()->findGroupByGuid(staff.guid(), &staff));
    EXPECT_EQ("Staff", staff.name());

    // Membership from the user's Setup page.
    auto join = onModal<UserDialog>([&](UserDialog* dialog) {
        // Two groups are offered and item 0 is "Staff". Checking it adds alice to the group, and
        // the group's member list is updated as well.
        QListWidget* groups = dialog->groupList();
        ASSERT_EQ(2, groups->count());
        EXPECT_EQ("Staff", groups->item(0)->text());
        groups->item(0)->setCheckState(Qt::Checked);
        clickOk(dialog);
    });
    page_->editUser(userRow("alice")->data(0, Qt::UserRole).toString());
    EXPECT_TRUE(findUser("alice").isMemberOf(staff.guid()));
    ASSERT_TRUE(UserManager::instance()->findGroupByGuid(staff.guid(), &staff));
    EXPECT_EQ(std::vector<Guid>{kAliceGuid}, staff.members());

    auto gone = answerMessageBox(QMessageBox::Ok);
    // Editing a group that was removed behind the list shows a message.
    UserManager::instance()->removeGroup(staff);
    page_->editGroup(QString::fromStdString(staff.guid()));
    EXPECT_EQ("Group no longer exists", gone->text);
}
