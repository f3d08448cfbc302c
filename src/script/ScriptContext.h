#pragma once

// The script context of a thread that runs pages. Included by the library's sources only (it names
// SpiderMonkey types).
#include <atomic>
#include <cstdint>
#include <memory>

#include "script/HostNative.h"
#include "script/PageCache.h"

struct ScriptRun;
class RunJobQueue;

// Destroys a context the library made, on the thread that made it.
struct ContextDeleter {
    void operator()(JSContext* cx) const;
};
using ContextHandle = std::unique_ptr<JSContext, ContextDeleter>;

// One per thread that runs pages, made at its first run and destroyed when the thread ends: the
// library's context with its options, the zone every run's global is made in, the compiled pages,
// the promise jobs and native data of the current run, and the collection policy between runs.
class ScriptContext {
public:
    // Initialises the library once per process (shut down at its exit); false when it cannot be.
    static bool initializeLibrary();
    // The calling thread's context, made at its first use; null when it cannot be made.
    static ScriptContext* forThisThread();
    // Contexts alive in the process, and full collections of their heaps so far.
    static int count();
    static uint64_t collections();

    ScriptContext(const ScriptContext&) = delete;
    ScriptContext& operator=(const ScriptContext&) = delete;
    ~ScriptContext();

    JSContext* get() const { return context_.get(); }
    JS::HandleObject zoneGlobal() const { return *zoneGlobal_; }
    PageCache& pages() { return pages_; }
    jshost::RunNatives& natives() { return natives_; }

    ScriptRun* run() const { return run_; }
    void setRun(ScriptRun* run) { run_ = run; }

    // Runs the promise jobs the run queued, in order; false, with the failing job's error pending,
    // when one fails. dropJobs forgets the rest.
    bool runJobs();
    void dropJobs();

    // The run's time limit: stop is called on the watchdog's thread, and the script ends at its next
    // check for interrupts, at `timeoutLine`.
    void stop();
    bool timedOut() const { return timedOut_; }
    unsigned timeoutLine() const { return timeoutLine_; }

    // Before a run; after it, the run's native data is released (connections given back, edits of
    // records applied) and the heap collected when it is due.
    void beginRun() { timedOut_ = false; }
    void endRun();

private:
    ScriptContext() = default;
    bool open();
    static bool interrupted(JSContext* cx);

    // Declared first, so it outlives the context, whose finalizers may still look at it.
    jshost::RunNatives natives_;
    ContextHandle context_;
    std::unique_ptr<RunJobQueue> jobs_;
    // Every run's global is made in the zone of this one, which lives as long as the context: a
    // zone of its own per run cost more to make and collect than the page took to run.
    std::unique_ptr<JS::PersistentRootedObject> zoneGlobal_;
    PageCache pages_;
    ScriptRun* run_ = nullptr;
    int runsSinceCollection_ = 0;
    std::atomic<bool> timedOut_{false};
    unsigned timeoutLine_ = 0;
};
