// The "Indexing Progress" window over the real indexer.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "DesktopFixture.h"
#include "db/DatabaseManager.h"
#include "desktop/IndexingProgressWindow.h"
#include "media/ShareManager.h"
#include "support/LogRecorder.h"

using Window = IndexingProgressWindow;

TEST(IndexingProgressTexts, FollowTheJob) {
    // The window's text functions are static and take the job, so they are checked here without a
    // window.
    IndexJob job;
    EXPECT_EQ("Idle", Window::actionText(job));
    EXPECT_EQ("", Window::progressText(job));
    // A job that has not started shows no elapsed time, whatever the current time.
    EXPECT_EQ("00:00:00", Window::elapsedText(job, 5000));
    EXPECT_EQ(0, Window::progressPercent(job));

    job.startTime = 1000;
    job.currentItem = "/music/a";
    job.state = IndexJob::kValidating;
    EXPECT_EQ("Validating", Window::actionText(job));
    EXPECT_EQ("/music/a", Window::progressText(job));
    // Times are in seconds: 3661 is 1 hour, 1 minute and 1 second.
    EXPECT_EQ("01:01:01", Window::elapsedText(job, 1000 + 3661));

    job.state = IndexJob::kAnalyzing;
    job.filesFound = 30;
    job.directoriesFound = 10;
    EXPECT_EQ("Analyzing", Window::actionText(job));
    EXPECT_EQ("Found 30 files in 10 directories\n/music/a", Window::progressText(job));
    // The bar stays at 0 while files are still being counted.
    EXPECT_EQ(0, Window::progressPercent(job));

    job.state = IndexJob::kIndexing;
    job.filesDone = 12;
    job.directoriesDone = 4;
    EXPECT_EQ("Indexing", Window::actionText(job));
    EXPECT_EQ("Indexed 12 of 30 files in 4 of 10 directories\n/music/a", Window::progressText(job));
    // Both 12 of 30 files and 4 of 10 directories give 40 percent.
    EXPECT_EQ(40, Window::progressPercent(job));

    job.quick = true;
    // A quick run names its action after the run kind instead of the state.
    EXPECT_EQ("Quick rescan", Window::actionText(job));
    job.changes = std::make_shared<IndexChanges>();
    // A job carrying changes shows this text ahead of the quick-rescan text.
    EXPECT_EQ("Applying changes on disk", Window::actionText(job));
}

TEST(IndexingProgressTexts, LastRunListsWhatCouldNotBeRead) {
    IndexReport report;
    // A default report means no run has happened.
    EXPECT_EQ("No run since the start", Window::lastRunText("Music", report));
    report.kind = "Quick rescan";
    report.startTime = 1000;
    report.completed = true;
    report.filesFound = 120;
    report.filesRead = 3;
    report.added = 2;
    report.changed = 1;
    report.unreadableCount = 2;
    report.unreadable = {"/music/bad.mp3", "/music/worse.flac"};
    const QString text = Window::lastRunText("Music", report);
    EXPECT_TRUE(text.startsWith("Quick rescan of Music, ")) << text.toStdString();
    // Counts that were not set, such as removed, print as 0. Each unreadable path follows on its
    // own line.
    EXPECT_TRUE(text.contains("120 files found, 3 read; 2 added, 1 changed, 0 removed\n2 files could not be read:\n"
                              "/music/bad.mp3\n/music/worse.flac"))
        << text.toStdString();
}

// The run is held at its start by an exclusive connection to the index, so the window shows it in
// progress whatever the speed of the machine.
TEST_F(DesktopTest, IndexingProgressFollowsARunAndAbortsIt) {
    createWindow();
    Window* window = window_->indexingProgress();
    ASSERT_NE(nullptr, window);
    EXPECT_FALSE(window->isVisible());
    // The window is built with the main window but stays hidden until this menu action.
    action("Indexing Progress")->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ("Idle", window->actionLabel()->text());
    EXPECT_EQ("00:00:00", window->elapsedLabel()->text());
    EXPECT_FALSE(window->abortButton()->isEnabled());

    LogRecorder log;
    // The recorder is registered before the run, so the interruption line is caught.
    LogManager::instance()->addListener(&log);
    TempDir folder;
    writeFile(folder.file("a.txt"), "a");
    {
        // The connection is released at the end of the block, after the abort click, so the
        // indexer can only go on once the abort has been asked for.
        ScopedConnection hold("index", ConnectionMode::kExclusive);
        ASSERT_TRUE(hold);
        Share share;
        share.setName("Music");
        share.setPath(folder.path());
        ASSERT_TRUE(ShareManager::instance()->addShare(share));  // queues its first run
        // The labels are updated through events, so the test waits while processing them.
        ASSERT_TRUE(waitUntil([&] { return window->actionLabel()->text() == "Validating"; }, 30000));
        EXPECT_TRUE(window->isRefreshing());
        EXPECT_TRUE(window->abortButton()->isEnabled());
        EXPECT_EQ(0, window->progressBar()->value());
        saveScreenshot(window, "indexing-progress");

        QTest::mouseClick(window->abortButton(), Qt::LeftButton);
        // The button is disabled at once, before the indexer reacts.
        EXPECT_FALSE(window->abortButton()->isEnabled());
    }
    // Exactly one interruption line is expected from the Indexer source.
    EXPECT_TRUE(waitUntil([&] { return log.count("Indexer", "was interrupted") == 1; }, 30000)) << log.lines("Indexer").size();
    EXPECT_TRUE(waitUntil([&] { return !window->isRefreshing(); }));
    EXPECT_EQ("Idle", window->actionLabel()->text());
    // The listener is removed before the recorder goes out of scope.
    LogManager::instance()->removeListener(&log);

    window->close();  // only hides
    EXPECT_FALSE(window->isVisible());
    // Closing keeps the same object, so reopening shows the same window.
    EXPECT_EQ(window, window_->indexingProgress());
}
