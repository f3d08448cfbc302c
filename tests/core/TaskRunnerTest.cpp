/*
 * Tests TaskRunner, a background thread that runs queued Task objects when they fall due. add
 * queues a task with its own delay, and schedule gives a first delay and a repeat period in
 * seconds. start refuses when already running, stop refuses when not started, and stop either runs
 * tasks already due or drops everything. A thread-safe Journal records task names as they run, so
 * the test thread can check order and count.
 */
#include "core/TaskRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/LogManager.h"
#include "core/PersistentManager.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace {
// Tasks append their name to a shared journal.
class Journal {
public:
    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    // Bounded wait for `count` entries.
    bool waitFor(size_t count) {
        // 2000 polls of 5 ms give each wait about ten seconds before it reports failure instead of
        // hanging the test.
        for (int i = 0; i < 2000; ++i) {
            if (names().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

class NamedTask : public Task {
public:
    NamedTask(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    void run() override { journal_.add(name_); }

private:
    Journal& journal_;
    std::string name_;
};

// Builds a NamedTask with an optional delay in seconds and returns it as the base Task type that
// add takes.
std::unique_ptr<Task> named(Journal& journal, const std::string& name, int delay = 0) {
    auto task = std::make_unique<NamedTask>(journal, name);
    task->setDelay(delay);
    return task;
}
}  // namespace

TEST(TaskRunner, EqualDueTimesRunInTheOrderAdded) {
    Journal journal;
    TaskRunner runner;
    // Queue before starting so all share one due time as closely as the clock allows.
    for (const char* name : {"a", "b", "c", "d"}) runner.add(named(journal, name));
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(journal.waitFor(4));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), journal.names());
    EXPECT_TRUE(runner.stop(TaskRunner::StopMode::kRunDue));
}

TEST(TaskRunner, ADelayZeroTaskOvertakesOneWaitingAnHour) {
    Journal journal;
    TaskRunner runner;
    ASSERT_TRUE(runner.start());
    // A second start on a runner that is already running is refused.
    EXPECT_FALSE(runner.start());
    runner.schedule(named(journal, "hourly"), 3600, 3600);
    // The pause lets the runner settle on the hourly task as its next due time, so the later add
    // has to wake it early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the runner now waits for "hourly"
    runner.add(named(journal, "now"));
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ((std::vector<std::string>{"now"}), journal.names());
    runner.stop(TaskRunner::StopMode::kRunDue);
    EXPECT_EQ((std::vector<std::string>{"now"}), journal.names());  // "hourly" dropped, never run
}

TEST(TaskRunner, StopRunsDueTasksOnlyWhenAsked) {
    for (auto mode : {TaskRunner::StopMode::kRunDue, TaskRunner::StopMode::kDropAll}) {
        Journal journal;
        TaskRunner runner;
        // Not started: stop refuses, and queued tasks wait.
        EXPECT_FALSE(runner.stop(mode));
        runner.add(named(journal, "due"));
        runner.add(named(journal, "later", 3600));
        ASSERT_TRUE(runner.start());
        // Stop before the thread gets a chance in most runs; either way "due" runs exactly once
        // with kRunDue, and "later" never.
        runner.stop(mode);
        const auto names = journal.names();
        // Neither mode ever runs the delayed task, because its due time is an hour away.
        EXPECT_EQ(0, std::count(names.begin(), names.end(), "later"));
        if (mode == TaskRunner::StopMode::kRunDue) {
            EXPECT_EQ((std::vector<std::string>{"due"}), names);
        }
    }
}

TEST(TaskRunner, PeriodicTasksRepeat) {
    Journal journal;
    TaskRunner runner;
    ASSERT_TRUE(runner.start());
    auto task = named(journal, "tick");
    // A zero first delay and a one-second period should run the task at least twice within the
    // journal's wait.
    runner.schedule(std::move(task), 0, 1);
    ASSERT_TRUE(journal.waitFor(2));
    runner.stop(TaskRunner::StopMode::kDropAll);
}

TEST(TaskRunner, AFailingSaveIsLoggedAndStaysScheduled) {
    class Failing : public PersistentManager {
    public:
        int load() override { return 0; }
        int save() override {
            ++saves;
            return 1;
        }
        // Atomic because save runs on the runner thread while the test thread polls the count.
        std::atomic<int> saves{0};
    } manager;
    LogRecorder recorder;

    TempHome home;
    LogManager::createInstance();
    // SaveTask reports failures through the log manager singleton, so the singleton must exist and
    // carry the recorder before the runner starts.
    LogManager::instance()->addListener(&recorder);
    {
        TaskRunner runner;
        ASSERT_TRUE(runner.start());
        runner.schedule(std::make_unique<SaveTask>(&manager), 0, 1);
        for (int i = 0; i < 1000 && manager.saves < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        runner.stop(TaskRunner::StopMode::kDropAll);
    }
    LogManager::destroyInstance();
    ASSERT_GE(manager.saves, 2);
    const std::vector<LogEntry> entries = recorder.entries();
    // Each failed save, signalled by a nonzero return, logs exactly one entry, and the task keeps
    // repeating after a failure.
    ASSERT_EQ(static_cast<size_t>(manager.saves), entries.size());
    EXPECT_EQ("SaveTask", entries.front().category);
    EXPECT_EQ("Failed to save a persistent manager", entries.front().message);
}
