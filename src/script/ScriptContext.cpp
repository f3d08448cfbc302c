#include "script/ScriptContext.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>

#include "core/LogManager.h"
#include "script/Engine.h"
#include "script/GlobalObject.h"
#include "script/ScriptRun.h"

namespace {

// Room left on the thread's stack below the script's limit, for the engine's own frames and ours.
constexpr size_t kStackMargin = 256 * 1024;
constexpr size_t kMaxStackQuota = 64 * 1024 * 1024;

// A thread collects its garbage after this many runs, or sooner when its heap holds this much.
constexpr int kRunsPerCollection = 64;
constexpr uint32_t kCollectionBytes = Engine::kHeapLimit / 4;

// The library may be initialised once per process only; it is shut down at exit, after the
// threads that own contexts have ended.
std::once_flag libraryOnce;
bool libraryReady = false;

void shutDownLibrary() { JS_ShutDown(); }

// The library wants contexts made one at a time.
std::mutex creationMutex;
std::atomic<int> liveContexts{0};
std::atomic<uint64_t> fullCollections{0};

void countCollection(JSContext*, JSGCStatus status, JS::GCReason, void*) {
    if (status == JSGC_END) ++fullCollections;
}

// The stack the calling thread may give to scripts: its size less a margin.
size_t stackQuota() {
    size_t size = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    if (size == 0) size = 1024 * 1024;
    if (size > kMaxStackQuota) size = kMaxStackQuota;
    return size > 2 * kStackMargin ? size - kStackMargin : size / 2;
}

thread_local std::unique_ptr<ScriptContext> threadContext;

}  // namespace

// Promise reactions of a run, run after its script in the order queued and dropped at its end, so
// none outlives the run whose objects it uses.
class RunJobQueue : public JS::JobQueue {
public:
    explicit RunJobQueue(JSContext* cx) : jobs_(cx) {}

    JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                           JS::HandleObject) override {
        if (jobs_.append(job)) return true;
        JS_ReportOutOfMemory(cx);
        return false;
    }

    // Stops at the first job that fails, leaving its error pending.
    void runJobs(JSContext* cx) override {
        failed_ = false;
        JS::RootedObject job(cx);
        JS::RootedValue ignored(cx);
        for (size_t i = 0; i < jobs_.length(); ++i) {
            job = jobs_[i];
            JSAutoRealm realm(cx, job);
            if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
                failed_ = true;
                break;
            }
        }
        jobs_.clear();
    }

    bool empty() const override { return jobs_.empty(); }
    bool failed() const { return failed_; }
    void clear() { jobs_.clear(); }

private:
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return nullptr; }

    JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
    bool failed_ = false;
};

void ContextDeleter::operator()(JSContext* cx) const {
    JS_DestroyContext(cx);
    --liveContexts;
}

bool ScriptContext::initializeLibrary() {
    std::call_once(libraryOnce, [] {
        libraryReady = JS_Init();
        if (libraryReady) std::atexit(shutDownLibrary);
    });
    return libraryReady;
}

ScriptContext* ScriptContext::forThisThread() {
    if (threadContext) return threadContext.get();
    std::unique_ptr<ScriptContext> context(new ScriptContext());
    if (!context->open()) return nullptr;
    threadContext = std::move(context);
    LOG_DEBUG(Engine::kCategory, "Created new context");
    return threadContext.get();
}

int ScriptContext::count() { return liveContexts; }

uint64_t ScriptContext::collections() { return fullCollections; }

bool ScriptContext::open() {
    std::lock_guard<std::mutex> lock(creationMutex);
    context_.reset(JS_NewContext(Engine::kHeapLimit));
    if (!context_) return false;
    ++liveContexts;
    JSContext* cx = context_.get();
    JS_SetNativeStackQuota(cx, stackQuota());
    // Every run compiles a new script in a new realm: the baseline interpreter's set-up per
    // script costs more than a page saves by it (pages per second doubled without it). Hot
    // loops still reach the baseline and optimising compilers.
    JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
    if (!JS::InitSelfHostedCode(cx) || !JS_AddInterruptCallback(cx, interrupted)) return false;
    JS_SetGCCallback(cx, countCollection, nullptr);
    JSObject* global = globalobject::newZoneGlobal(cx);
    if (!global) return false;
    zoneGlobal_ = std::make_unique<JS::PersistentRootedObject>(cx, global);
    jobs_ = std::make_unique<RunJobQueue>(cx);
    JS::SetJobQueue(cx, jobs_.get());
    return true;
}

ScriptContext::~ScriptContext() {
    // What holds GC things goes while the context is still there.
    pages_.clear();
    zoneGlobal_.reset();
    jobs_.reset();
}

// Runs on the script's thread when an interrupt was requested; false ends the script without an
// exception that it could catch.
bool ScriptContext::interrupted(JSContext* cx) {
    ScriptContext* self = threadContext.get();
    if (!self || !self->timedOut_) return true;
    unsigned line = 0;
    JS::DescribeScriptedCaller(cx, nullptr, &line);
    self->timeoutLine_ = line;
    return false;
}

bool ScriptContext::runJobs() {
    jobs_->runJobs(get());
    return !jobs_->failed();
}

void ScriptContext::dropJobs() { jobs_->clear(); }

void ScriptContext::stop() {
    timedOut_ = true;
    JS_RequestInterruptCallbackCanWait(get());
}

void ScriptContext::endRun() {
    // The objects themselves, the global and the rest of the run are left to a collection once in
    // a while, or at once after a run that left much behind.
    natives_.releaseAll();
    if (++runsSinceCollection_ >= kRunsPerCollection || JS_GetGCParameter(get(), JSGC_BYTES) >= kCollectionBytes) {
        JS_GC(get());
        runsSinceCollection_ = 0;
    }
}

jshost::RunNatives& jshost::currentRunNatives() { return threadContext->natives(); }

ScriptRun* jshost::currentRun(JSContext*) { return threadContext ? threadContext->run() : nullptr; }
