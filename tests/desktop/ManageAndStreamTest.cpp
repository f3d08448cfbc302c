// A user and a share made only in the dialogs, indexed, then a file streamed by its hash over a
// real socket as that user.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "DesktopFixture.h"
#include "ServerFixture.h"
#include "db/DatabaseManager.h"
#include "db/Sqlite3x.h"
#include "desktop/Choosers.h"
#include "desktop/ShareDialog.h"
#include "desktop/SharingPage.h"
#include "desktop/StatusPage.h"
#include "desktop/UserDialog.h"
#include "desktop/UsersPage.h"
#include "http/HttpServer.h"

namespace {
// Drives the desktop window end to end. A user is made through UserDialog and a share through
// ShareDialog, each filled in by a callback that onModal queues before the page call that opens
// the modal. The test then polls the index database until the shared file has a hash, starts the
// HTTP server from the status page, logs on as the new user and fetches the file by that hash over
// a socket. okButton finds a dialog's OK button by its text, and hashOf reads one file's hash from
// the items table.
QPushButton* okButton(QWidget* dialog) {
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>())
        if (candidate->text() == "OK") return candidate;
    return nullptr;
}

std::string hashOf(const std::string& name) {
    ScopedConnection connection("index", ConnectionMode::kShared);
    // A connection that cannot be opened, a missing row and any thrown error all give the empty
    // string, which the wait loop treats as not yet indexed.
    if (!connection) return "";
    try {
        sqlite3x::command command(*connection, "SELECT hash FROM [items] WHERE name = ?");
        command.bind(1, name);
        sqlite3x::reader reader = command.executeReader();
        return reader.read() ? reader.getString(0) : "";
    } catch (const std::exception&) {
        return "";
    }
}
}  // namespace

TEST_F(DesktopTest, AUserAndAShareMadeInTheDialogsStreamAFile) {
    TempDir music;
    writeFile(music.file("song.txt"), "la la la");
    createWindow();

    auto user = onModal<UserDialog>([](UserDialog* dialog) {
        QTest::keyClicks(dialog->nameField(), "dora");
        // The password field gets a FocusIn event before keys are typed into it, as a user
        // clicking into it would produce.
        QFocusEvent in(QEvent::FocusIn);
        QCoreApplication::sendEvent(dialog->passwordField(), &in);
        QTest::keyClicks(dialog->passwordField(), "tune");
        QTest::mouseClick(okButton(dialog), Qt::LeftButton);
    });
    window_->findChild<UsersPage*>()->addUser();
    ASSERT_TRUE(user->answered());

    // The folder chooser is replaced so that Browse returns the temporary music folder without
    // showing a native dialog, and it is reset right after addShare returns.
    Choosers::setForTesting([&](const QString&) { return QString::fromStdString(music.path()); });
    auto share = onModal<ShareDialog>([](ShareDialog* dialog) {
        dialog->nameField()->setText("Music");
        QTest::mouseClick(dialog->browseButton(), Qt::LeftButton);
        // The access question that OK raises for a new share is answered Yes.
        MessageBoxScript everyone({QMessageBox::Yes});
        QTest::mouseClick(okButton(dialog), Qt::LeftButton);
    });
    window_->findChild<SharingPage*>()->addShare();
    Choosers::setForTesting(nullptr);
    ASSERT_TRUE(share->answered());

    std::string hash;
    // The assignment inside the lambda keeps the last hash read, so when the wait succeeds within
    // 30000 ms, hash already holds it.
    ASSERT_TRUE(waitUntil([&] { return !(hash = hashOf("song.txt")).empty(); }, 30000));
    QTest::mouseClick(window_->statusPage()->startButton(), Qt::LeftButton);
    ASSERT_TRUE(HttpServer::instance()->isStarted());

    const std::string cookie = sessionCookie(formLogOn(port_, "dora", "tune"));
    ASSERT_FALSE(cookie.empty());
    // The cookie line ends the headers, and the extra CRLF closes the request.
    const HttpReply reply = ::exchange(port_, "GET /share/" + hash + " HTTP/1.1\r\nHost: localhost\r\n" + cookie + "\r\n");
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("la la la", reply.body);
}
