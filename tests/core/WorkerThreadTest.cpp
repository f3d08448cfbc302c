/*
 * Tests WorkerThread's start, join, wait, notify, requestStop and interrupt through Body, which
 * runs a callable from the test on the worker thread. Each test starts the thread and steers it
 * from the test thread. Each test then joins with a large limit, so a hang fails an assertion
 * instead of blocking the run. Results the body writes into plain locals are read only after join
 * has returned true.
 */
#include "core/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {
// Runnable whose run hands its own WorkerThread to the stored callable, so the body can wait,
// sleep and read its flags on that thread. The thread is built with this as its runnable, and
// work_ is declared, and so initialized, before thread.
class Body : public Runnable {
public:
    explicit Body(std::function<void(WorkerThread&)> work) : work_(std::move(work)), thread(this) {}
    void run() override { work_(thread); }

private:
    std::function<void(WorkerThread&)> work_;

public:
    // Public so tests can start, join and wake the thread from outside; declared last, so it is
    // destroyed before work_.
    WorkerThread thread;
};

using WaitResult = WorkerThread::WaitResult;
}  // namespace

TEST(WorkerThread, ANotificationGivenBeforeTheWaitIsNotLost) {
    // Many rounds: the notification lands at every point before and during the wait.
    for (int round = 0; round < 200; ++round) {
        // ready goes true just before wait, so the notify below can come before the wait begins,
        // and kNotified shows such an early notification is kept for the wait.
        std::atomic<bool> ready{false};
        WaitResult result = WaitResult::kTimedOut;
        Body body([&](WorkerThread& self) {
            ready = true;
            result = self.wait(10000);
        });
        // A fresh Body each round; the result starts as kTimedOut, so a lost notification shows up
        // as that value.
        ASSERT_TRUE(body.thread.start());
        while (!ready) std::this_thread::yield();
        body.thread.notify();
        ASSERT_TRUE(body.thread.join(20000));
        ASSERT_EQ(WaitResult::kNotified, result) << "round " << round;
    }
}

TEST(WorkerThread, StopWakesAWaitAndIsSeenByTheBody) {
    std::atomic<int> passes{0};
    Body body([&](WorkerThread& self) {
        while (!self.isStopRequested()) {
            ++passes;
            // A zero limit waits until woken (the last test shows join giving up on such a wait),
            // so only requestStop ends this loop.
            self.wait(0);
        }
    });
    ASSERT_TRUE(body.thread.start());
    // start on a thread that is still running returns false and leaves it running.
    EXPECT_FALSE(body.thread.start());  // already running
    body.thread.requestStop();
    EXPECT_TRUE(body.thread.join(20000));
    EXPECT_FALSE(body.thread.isRunning());
    // Once the thread has finished, join(0) returns true without waiting.
    EXPECT_TRUE(body.thread.join(0));  // finished: at once
}

TEST(WorkerThread, InterruptEndsAWaitAndIsConsumedByIsInterrupted) {
    std::atomic<bool> ready{false};
    WaitResult result = WaitResult::kNotified;
    bool first = false, second = true, sleptThrough = true;
    Body body([&](WorkerThread& self) {
        ready = true;
        // The interrupt ends this wait with kInterrupted even though a notify follows it.
        result = self.wait(10000);
        first = self.isInterrupted();
        // isInterrupted reports the pending interrupt once and clears it, so the second call
        // returns false.
        second = self.isInterrupted();
        // sleep returns true because the interrupt was already consumed and nothing cuts the sleep
        // short.
        sleptThrough = self.sleep(1);
    });
    ASSERT_TRUE(body.thread.start());
    while (!ready) std::this_thread::yield();
    body.thread.interrupt();
    body.thread.notify();  // ignored while an interrupt is pending
    ASSERT_TRUE(body.thread.join(20000));
    EXPECT_EQ(WaitResult::kInterrupted, result);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(sleptThrough);
}

TEST(WorkerThread, JoinFromItselfFailsAtOnceAndCurrentNamesTheThread) {
    bool selfJoin = true;
    WorkerThread* seen = nullptr;
    Body body([&](WorkerThread& self) {
        // A thread joining itself gets false at once rather than waiting on its own end.
        selfJoin = self.join(0);
        seen = WorkerThread::current();
    });
    ASSERT_TRUE(body.thread.start());
    ASSERT_TRUE(body.thread.join(20000));
    EXPECT_FALSE(selfJoin);
    EXPECT_EQ(&body.thread, seen);
    // current returns the WorkerThread running the calling code, and nullptr on a thread that no
    // WorkerThread started.
    EXPECT_EQ(nullptr, WorkerThread::current());
}

TEST(WorkerThread, WaitTimesOutAndCanBeStartedAgain) {
    WaitResult result = WaitResult::kNotified;
    Body body([&](WorkerThread& self) { result = self.wait(20); });
    // The same object is started again after its join, and each run's short wait times out.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(body.thread.start());
        ASSERT_TRUE(body.thread.join(20000));
        EXPECT_EQ(WaitResult::kTimedOut, result);
    }
}

TEST(WorkerThread, JoinWithATimeLimitGivesUp) {
    Body body([](WorkerThread& self) { self.wait(0); });
    ASSERT_TRUE(body.thread.start());
    // join with a small limit returns false while the body is parked in its unlimited wait;
    // requestStop then wakes it, so the final join succeeds.
    EXPECT_FALSE(body.thread.join(20));
    body.thread.requestStop();
    EXPECT_TRUE(body.thread.join(20000));
}
