// The "Sharing" tab, the share dialog and the permission dialog over the real share manager and
// indexer.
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
#include "ServerFixture.h"
#include "db/DatabaseManager.h"
#include "db/Sqlite3x.h"
#include "desktop/Choosers.h"
#include "desktop/PermissionDialog.h"
#include "desktop/ShareDialog.h"
#include "desktop/SharingPage.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

namespace {
// Tests the Sharing tab, ShareDialog and PermissionDialog against the live share manager, indexer
// and index database. SharingTabTest opens the third tab in SetUp and resets the folder chooser in
// TearDown, so a test that stops early leaves no stubbed chooser behind. Dialog tests queue a
// callback with onModal and message box answers with MessageBoxScript or answerMessageBox, then
// make the page call that opens the modal, and check the recorded texts afterwards. Indexing is
// awaited with waitUntil through indexedOnce and indexedItems. button, rowTexts and indexedItems
// are small lookups over dialogs, tree rows and the items table.
QPushButton* button(QWidget* dialog, const QString& text) {
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>())
        if (candidate->text() == text) return candidate;
    return nullptr;
}

QStringList rowTexts(QTreeWidgetItem* row) {
    QStringList texts;
    for (int column = 0; column < row->columnCount(); ++column) texts << row->text(column);
    return texts;
}

int64_t indexedItems(const std::string& nameLike) {
    ScopedConnection connection("index", ConnectionMode::kShared);
    // -1 marks a database that could not be opened, which keeps it apart from a count of 0.
    if (!connection) return -1;
    // nameLike is pasted into the SQL as a LIKE pattern, so % and _ in it act as wildcards.
    return connection->executeInt64("SELECT COUNT(*) FROM [items] WHERE name LIKE '" + nameLike + "'");
}

class SharingTabTest : public DesktopTest {
protected:
    void SetUp() override {
        createWindow();
        window_->tabs()->setCurrentIndex(2);
        page_ = qobject_cast<SharingPage*>(window_->tabs()->currentWidget());
        ASSERT_NE(nullptr, page_);
        EXPECT_EQ("Sharing", window_->tabs()->tabText(2));
    }
    void TearDown() override { Choosers::setForTesting(nullptr); }

    // Returns true only once the share exists with a nonzero last indexed time, no jobs are queued
    // and the current job's state is 0.
    bool indexedOnce(const std::string& name) {
        Share share;
        return ShareManager::instance()->findShareByName(name, &share) && share.lastIndexedTime() > 0 &&
               Indexer::instance()->getQueuedJobs().empty() && Indexer::instance()->getCurrentJob().state == 0;
    }

    SharingPage* page_ = nullptr;
};
}  // namespace

TEST(SharingTexts, LastIndexed) {
    Share share;
    IndexJob idle;
    // With no time set and no job for the share, the text is Never.
    EXPECT_EQ("Never", lastIndexedText(share, idle, {}));
    share.setLastIndexedTime(localSeconds(2009, 12, 31, 23, 59));
    EXPECT_EQ("2009-12-31 23:59", lastIndexedText(share, idle, {}));
    IndexJob mine;  // the share's dbId is 0, like the job's
    // A queued job whose shareId matches the share shows Queued... even though a last time is set.
    EXPECT_EQ("Queued...", lastIndexedText(share, idle, {mine}));
    mine.state = IndexJob::kAnalyzing;
    // The current job in kAnalyzing for this share shows Indexing....
    EXPECT_EQ("Indexing...", lastIndexedText(share, mine, {}));
    mine.shareId = 7;
    // Once the job's shareId is 7, neither the current job nor the queued one matches the share,
    // so the saved time shows again.
    EXPECT_EQ("2009-12-31 23:59", lastIndexedText(share, mine, {mine}));
}

TEST_F(SharingTabTest, ANewShareAsksOnlyAboutAccessAndAMovedOneIsReindexedAtItsNewPath) {
    TempDir first, second;
    writeFile(first.file("first.txt"), "one");
    writeFile(second.file("second.txt"), "two");
    Choosers::setForTesting([&](const QString&) { return QString::fromStdString(first.path()); });

    QStringList validation, questions;
    auto adding = onModal<ShareDialog>([&](ShareDialog* dialog) {
        EXPECT_EQ("Add share", dialog->windowTitle());
        // The interval field starts disabled for a new share.
        EXPECT_FALSE(dialog->intervalField()->isEnabled());
        dialog->showPage("Setup");
        saveScreenshot(dialog, "dialog-add-share-setup");
        // OK is pressed first with an empty name and then with a name but no path. Each failure
        // raises one message box, answered Ok, and the texts are collected in order.
        for (const char* name : {"", "Music"}) {
            dialog->nameField()->setText(name);
            MessageBoxScript script({QMessageBox::Ok});
            QTest::mouseClick(button(dialog, "OK"), Qt::LeftButton);
            validation << script.texts();
        }
        QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
        EXPECT_EQ(QString::fromStdString(first.path()), dialog->pathField()->text());
        // With a valid name and path, OK raises only the access question, answered Yes.
        MessageBoxScript script({QMessageBox::Yes});
        QTest::mouseClick(button(dialog, "OK"), Qt::LeftButton);
        questions = script.texts();
    });
    page_->addShare();
    ASSERT_TRUE(adding->answered());
    EXPECT_EQ((QStringList{"Virtual name is not valid", "Path is not valid"}), validation);
    EXPECT_EQ((QStringList{ShareDialog::kAccessQuestion}), questions);  // a new share is never re-indexed

    ASSERT_EQ(1, page_->shareList()->topLevelItemCount());
    QTreeWidgetItem* row = page_->shareList()->topLevelItem(0);
    EXPECT_EQ("Music", row->text(0));
    EXPECT_EQ(QString::fromStdString(first.path()), row->text(1));
    // The second wait polls column 3 until it holds a formatted date in place of Never or a job
    // state; a text starting with 20 is taken as that date.
    ASSERT_TRUE(waitUntil([&] { return indexedOnce("Music"); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return page_->shareList()->topLevelItem(0)->text(3).startsWith("20"); }));
    // Column 2 shows the indexed size, which is the three bytes of "one".
    EXPECT_EQ("3.00 B", page_->shareList()->topLevelItem(0)->text(2));
    EXPECT_EQ(1, indexedItems("first.txt"));
    saveScreenshot(window_.get(), "tab-sharing");

    // The rule the access question added, then a move to another folder.
    Share music;
    ASSERT_TRUE(ShareManager::instance()->findShareByName("Music", &music));
    QStringList ruleRow;
    auto moving = onModal<ShareDialog>([&](ShareDialog* dialog) {
        EXPECT_EQ("Edit share", dialog->windowTitle());
        dialog->showPage("Permissions");
        // The single rule is the Everyone rule that the Yes answer to the access question added.
        ASSERT_EQ(1, dialog->ruleList()->topLevelItemCount());
        ruleRow = rowTexts(dialog->ruleList()->topLevelItem(0));
        saveScreenshot(dialog, "dialog-edit-share-permissions");
        // Changing only the path makes OK raise the reindex question, and after Yes the wait below
        // finds second.txt indexed.
        dialog->pathField()->setText(QString::fromStdString(second.path()));
        MessageBoxScript script({QMessageBox::Yes});
        QTest::mouseClick(button(dialog, "OK"), Qt::LeftButton);
        questions = script.texts();
    });
    // editShare looks the share up by guid, so it works whatever name the share has.
    page_->editShare(QString::fromStdString(music.guid()));
    EXPECT_EQ((QStringList{"Everyone", "Any", "Yes"}), ruleRow);
    EXPECT_EQ((QStringList{ShareDialog::kReindexQuestion}), questions);
    ASSERT_TRUE(waitUntil([&] { return indexedItems("second.txt") == 1; }, 30000));
}

TEST_F(SharingTabTest, RenamesRemoveAndAShareGoneBehindTheList) {
    TempDir folder;
    // Both shares point at the same folder and are added straight through ShareManager with one
    // allowed default Permission; reload then shows them in the list.
    for (const char* name : {"Music", "Films"}) {
        Share share;
        share.setName(name);
        share.setPath(folder.path());
        Permission everyone;
        everyone.allowed = true;
        share.setPermissions({everyone});
        ASSERT_TRUE(ShareManager::instance()->addShare(share));
    }
    page_->reload();
    Share music;
    ASSERT_TRUE(ShareManager::instance()->findShareByName("Music", &music));

    QStringList messages;
    auto renaming = onModal<ShareDialog>([&](ShareDialog* dialog) {
        // Names clash regardless of case: films is refused because of the other share, while MUSIC
        // renames this share itself and is accepted.
        for (const char* name : {"films", "MUSIC"}) {
            dialog->nameField()->setText(name);
            MessageBoxScript script({QMessageBox::Ok});
            QTest::mouseClick(button(dialog, "OK"), Qt::LeftButton);
            // An empty list of script texts means OK closed the dialog without a message, which is
            // recorded as accepted.
            messages << (script.texts().isEmpty() ? QString("accepted") : script.texts().first());
        }
    });
    page_->editShare(QString::fromStdString(music.guid()));
    EXPECT_EQ((QStringList{"Share already exists", "accepted"}), messages);
    ASSERT_TRUE(ShareManager::instance()->findShareByGuid(music.guid(), &music));
    EXPECT_EQ("MUSIC", music.name());

    // Changed by someone else (a page) while the dialog is open: the window's save is refused.
    {
        auto stale = answerMessageBox(QMessageBox::Ok);
        // While the dialog is open, the share is renamed to Songs through ShareManager. The
        // dialog's copy is therefore out of date when OK is pressed, the refusal is answered Ok,
        // and the manager keeps Songs.
        auto editing = onModal<ShareDialog>([&](ShareDialog* dialog) {
            Share meanwhile;
            ASSERT_TRUE(ShareManager::instance()->findShareByGuid(music.guid(), &meanwhile));
            meanwhile.setName("Songs");
            ASSERT_TRUE(ShareManager::instance()->updateShare(meanwhile));
            dialog->nameField()->setText("Tunes");
            QTest::mouseClick(button(dialog, "OK"), Qt::LeftButton);
        });
        page_->editShare(QString::fromStdString(music.guid()));
        EXPECT_TRUE(stale->text.contains("changed by someone else")) << stale->text.toStdString();
        ASSERT_TRUE(ShareManager::instance()->findShareByGuid(music.guid(), &music));
        EXPECT_EQ("Songs", music.name());
    }

    // Remove asks nothing; a share removed behind the list is reported.
    std::unique_ptr<QMenu> menu(page_->createShareMenu(
        page_->shareList()->visualItemRect(page_->shareList()->topLevelItem(0)).center()));
    // Separators are recorded as -, so the full layout of the menu can be compared.
    QStringList entries;
    for (QAction* action : menu->actions()) entries << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ((QStringList{"Add", "Edit", "Remove", "-", "Index All Files", "Index New Files Only"}), entries);
    // Remove is the third action, and it removes the share without any message box.
    menu->actions().at(2)->trigger();
    EXPECT_FALSE(ShareManager::instance()->findShareByGuid(music.guid()));
    // Only Films remains in the list.
    EXPECT_EQ(1, page_->shareList()->topLevelItemCount());

    auto gone = answerMessageBox(QMessageBox::Ok);
    // Editing the removed share's guid shows a message box instead of editing.
    page_->editShare(QString::fromStdString(music.guid()));
    EXPECT_EQ("Share no longer exists", gone->text);
}

TEST_F(SharingTabTest, PermissionDialogPatternsAndARuleForSomeoneRemoved) {
    Permission rule;
    {
        // The dialog is scoped so that it is destroyed before rule is checked.
        PermissionDialog dialog(rule);
        EXPECT_EQ("Add Permission", dialog.windowTitle());
        EXPECT_EQ("Everyone", dialog.userOrGroup()->currentText());
        EXPECT_EQ((QStringList{"Everyone", "alice"}),
                  (QStringList{dialog.userOrGroup()->itemText(0), dialog.userOrGroup()->itemText(1)}));
        // The address fields stay disabled until restrictAddress is checked.
        EXPECT_FALSE(dialog.addressField(0)->isEnabled());
        dialog.restrictAddress()->setChecked(true);
        EXPECT_TRUE(dialog.addressField(0)->isEnabled());
        const char* fields[] = {"192", "168", "1", "*"};
        for (int i = 0; i < 4; ++i) dialog.addressField(i)->setText(fields[i]);
        dialog.userOrGroup()->setCurrentText("alice");
        dialog.allowButton()->setChecked(true);
        dialog.show();
        saveScreenshot(&dialog, "dialog-permission");
        // A non-numeric octet makes accept show an error and leave the dialog Rejected; with 1
        // back in place, the second accept succeeds.
        dialog.addressField(2)->setText("x");
        auto bad = answerMessageBox(QMessageBox::Ok);
        dialog.accept();
        EXPECT_EQ("IP address is not valid", bad->text);
        EXPECT_EQ(QDialog::Rejected, dialog.result());
        dialog.addressField(2)->setText("1");
        dialog.accept();
        EXPECT_EQ(QDialog::Accepted, dialog.result());
    }
    EXPECT_EQ("192.168.1.*", rule.remoteAddress);
    EXPECT_EQ(kAliceGuid, rule.userGuid);
    EXPECT_TRUE(rule.allowed);
    EXPECT_EQ((QStringList{"alice", "192.168.1.*", "Yes"}), permissionRowTexts(rule));

    // The named user is gone: nothing is selected, and OK without a choice is refused.
    Permission orphan;
    // This guid matches no listed user, as for a user who has been removed.
    orphan.userGuid = "00000000-0000-1000-8000-0000000000ee";
    orphan.allowed = true;
    PermissionDialog dialog(orphan);
    // Two Ok answers are queued: one for the message raised once the dialog is shown with a
    // missing user, and one for accept with nothing selected.
    MessageBoxScript script({QMessageBox::Ok, QMessageBox::Ok});
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return script.texts().size() == 1; }));
    EXPECT_EQ(-1, dialog.userOrGroup()->currentIndex());
    dialog.accept();
    EXPECT_EQ((QStringList{PermissionDialog::kGoneMessage, PermissionDialog::kGoneMessage}), script.texts());
    EXPECT_EQ(QDialog::Rejected, dialog.result());
    // The rejected dialog leaves the guid in orphan unchanged.
    EXPECT_EQ("00000000-0000-1000-8000-0000000000ee", orphan.userGuid);
}
