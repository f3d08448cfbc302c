#include "script/Engine.h"

#include <pthread.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>

#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/Session.h"
#include "script/HostNative.h"
#include "script/JsHost.h"
#include "script/JsLibrary.h"
#include "script/JsRecords.h"
#include "script/JsServer.h"
#include "script/JsUtilities.h"
#include "script/PageFile.h"
#include "script/PageTranslator.h"
#include "script/ScriptWatchdog.h"

namespace {

constexpr const char* kParsingError = "Execution error on script parsing. Check for invalid directives.";
constexpr size_t kMaxErrorText = 1023;
// Room left on the thread's stack below the script's limit, for the engine's own frames and ours.
constexpr size_t kStackMargin = 256 * 1024;
constexpr size_t kMaxStackQuota = 64 * 1024 * 1024;

constexpr int kHostClassCount = static_cast<int>(HostClassId::kCount);

// A thread collects its garbage after this many runs, or sooner when its heap holds this much.
constexpr int kRunsPerCollection = 64;
constexpr uint32_t kCollectionBytes = Engine::kHeapLimit / 4;

bool resolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved);
bool mayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal);
bool enumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerableOnly);

// The standard classes and the host classes are made when a page first names them: most pages use
// a few, and making them all for every run took most of a short page's time.
const JSClassOps kGlobalOps = {nullptr, nullptr, nullptr, enumerateGlobal, resolveGlobal,
                               mayResolveGlobal, nullptr, nullptr, nullptr, JS_GlobalObjectTraceHook};
// The global keeps each host class's prototype in a reserved slot, so host objects made during a
// run get the prototype of that run.
const JSClass kGlobalClass = {"Global", JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(kHostClassCount), &kGlobalOps,
                              JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The library may be initialised once per process only; it is shut down at exit, after the
// threads that own contexts have ended.
std::once_flag libraryOnce;
bool libraryReady = false;

void shutDownLibrary() { JS_ShutDown(); }

bool initializeLibrary() {
    std::call_once(libraryOnce, [] {
        libraryReady = JS_Init();
        if (libraryReady) std::atexit(shutDownLibrary);
    });
    return libraryReady;
}

// The library wants contexts made one at a time.
std::mutex creationMutex;
std::atomic<int> liveContexts{0};
std::atomic<uint64_t> collections{0};

void countCollection(JSContext*, JSGCStatus status, JS::GCReason, void*) {
    if (status == JSGC_END) ++collections;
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

bool interruptCallback(JSContext* cx);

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

// A page's compiled script, kept by the thread that compiled it and run again while neither the
// page nor any file it includes has changed.
struct CompiledPage {
    std::string filePath;  // the page file
    std::string fileName;  // the name that errors report
    FileStamp stamp;       // the version of the page that was translated
    std::vector<PageInclude> includes;
    std::string source;  // the translation, which tells an unchanged result after a change of stamps
    RefPtr<JS::Stencil> stencil;

    // Whether the stamps alone can tell that nothing changed.
    bool isSettled() const {
        if (!stamp.isSettled()) return false;
        for (const PageInclude& include : includes) {
            if (!include.stamp.isSettled()) return false;
        }
        return true;
    }

    // True when the page and every include are still the versions translated, each include path
    // naming the same file for `request` as it did then.
    bool isCurrent(const FileStamp& pageStamp, const HttpServerRequest* request) const {
        if (pageStamp != stamp) return false;
        std::string filePath;
        for (const PageInclude& include : includes) {
            if (!PageTranslator::resolveSitePath(request, include.givenPath, filePath) || filePath != include.filePath ||
                PageFile::stampOf(filePath) != include.stamp)
                return false;
        }
        return true;
    }
};

// The compiled pages of one thread, the most recently used first.
class CompiledPages {
public:
    static constexpr size_t kMaxPages = 32;

    CompiledPage* find(const std::string& filePath, const std::string& fileName) {
        for (auto it = pages_.begin(); it != pages_.end(); ++it) {
            if (it->filePath == filePath && it->fileName == fileName) {
                pages_.splice(pages_.begin(), pages_, it);
                return &pages_.front();
            }
        }
        return nullptr;
    }

    CompiledPage& add(const std::string& filePath, const std::string& fileName) {
        if (pages_.size() >= kMaxPages) pages_.pop_back();
        pages_.emplace_front();
        pages_.front().filePath = filePath;
        pages_.front().fileName = fileName;
        return pages_.front();
    }

    void remove(const CompiledPage* page) {
        pages_.remove_if([page](const CompiledPage& each) { return &each == page; });
    }

    void clear() { pages_.clear(); }

private:
    std::list<CompiledPage> pages_;
};

// The context of the calling thread, made at its first run and destroyed when the thread ends.
struct ThreadContext {
    JSContext* context = nullptr;
    std::unique_ptr<RunJobQueue> jobs;
    // The native data of the current run's host objects, released when the run ends.
    jshost::RunNatives natives;
    // Every run's global is made in the zone of this one, which lives as long as the context: a
    // zone of its own per run cost more to make and collect than the page took to run.
    std::unique_ptr<JS::PersistentRootedObject> zoneGlobal;
    CompiledPages pages;
    int runsSinceCollection = 0;
    // Set by the watchdog when the current run is past its time.
    std::atomic<bool> timedOut{false};
    unsigned timeoutLine = 0;

    ~ThreadContext() {
        if (!context) return;
        pages.clear();
        zoneGlobal.reset();
        jobs.reset();
        JS_DestroyContext(context);
        --liveContexts;
    }

    JSContext* get() {
        if (context) return context;
        std::lock_guard<std::mutex> lock(creationMutex);
        JSContext* cx = JS_NewContext(Engine::kHeapLimit);
        if (!cx) return nullptr;
        JS_SetNativeStackQuota(cx, stackQuota());
        // Every run compiles a new script in a new realm: the baseline interpreter's set-up per
        // script costs more than a page saves by it (pages per second doubled without it). Hot
        // loops still reach the baseline and optimising compilers.
        JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
        if (!JS::InitSelfHostedCode(cx) || !JS_AddInterruptCallback(cx, interruptCallback)) {
            JS_DestroyContext(cx);
            return nullptr;
        }
        JS_SetGCCallback(cx, countCollection, nullptr);
        JS::RealmOptions options;
        JSObject* global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
        if (!global) {
            JS_DestroyContext(cx);
            return nullptr;
        }
        zoneGlobal = std::make_unique<JS::PersistentRootedObject>(cx, global);
        jobs = std::make_unique<RunJobQueue>(cx);
        JS::SetJobQueue(cx, jobs.get());
        context = cx;
        ++liveContexts;
        LOG_DEBUG(Engine::kCategory, "Created new context");
        return context;
    }
};

thread_local ThreadContext threadContext;

// Runs on the script's thread when an interrupt was requested; false ends the script without an
// exception that it could catch.
bool interruptCallback(JSContext* cx) {
    if (!threadContext.timedOut) return true;
    unsigned line = 0;
    JS::DescribeScriptedCaller(cx, nullptr, &line);
    threadContext.timeoutLine = line;
    return false;
}

// UTF-8 from the engine back to bytes: each character's low 8 bits, as every script string.
std::string utf8ToBytes(const char* text) {
    std::string bytes;
    if (!text) return bytes;
    const std::u16string wide = utf8ToWide(text);
    bytes.reserve(wide.size());
    for (const char16_t c : wide) bytes += static_cast<char>(c & 0xff);
    return bytes;
}

std::string escapeMarkup(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The error text lands in an HTML page and may carry request values, so markup is escaped.
void writeScriptError(HttpServerResponse* response, const std::string& fileName, unsigned line,
                      const std::string& message) {
    if (!response) return;
    std::string text = formatString("Script Error in %s at line %u: '%s'", fileName.c_str(), line, message.c_str());
    if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
    response->write(escapeMarkup(text));
}

// Reports the error that ended an evaluation: the pending exception, or the time-out that stopped
// the script.
void reportFailure(JSContext* cx, HttpServerResponse* response, const std::string& fileName) {
    if (!JS_IsExceptionPending(cx)) {
        if (threadContext.timedOut)
            writeScriptError(response, fileName, threadContext.timeoutLine, "Script timed out");
        else
            writeScriptError(response, fileName, 0, "Script was terminated");
        return;
    }
    JS::ExceptionStack exception(cx);
    if (!JS::StealPendingExceptionStack(cx, &exception)) {
        JS_ClearPendingException(cx);
        writeScriptError(response, fileName, 0, "Unknown error");
        return;
    }
    JS::ErrorReportBuilder builder(cx);
    if (!builder.init(cx, exception, JS::ErrorReportBuilder::WithSideEffects)) {
        JS_ClearPendingException(cx);
        writeScriptError(response, fileName, 0, "Unknown error");
        return;
    }
    const JSErrorReport* report = builder.report();
    const char* message = builder.toStringResult() ? builder.toStringResult().c_str() : nullptr;
    if (!message && report) message = report->message().c_str();
    const std::string reportedFile = report && report->filename ? report->filename : fileName;
    writeScriptError(response, reportedFile, report ? report->lineno : 0, utf8ToBytes(message));
    JS_ClearPendingException(cx);
}

// In the order of HostClassId.
const HostClass* const kHostClasses[] = {
    &jshost::databaseConnectionClass(),
    &jshost::databaseManagerClass(),
    &jshost::fileClass(),
    &jshost::groupClass(),
    &jshost::httpServerClass(),
    &jshost::httpClientResponseClass(),
    &jshost::httpClientRequestClass(),
    &jshost::httpServerResponseClass(),
    &jshost::httpServerRequestClass(),
    &jshost::sessionClass(),
    &jshost::httpSessionManagerClass(),
    &jshost::indexerClass(),
    &jshost::libraryClass(),
    &jshost::logManagerClass(),
    &jshost::metadataImageClass(),
    &jshost::serverClass(),
    &jshost::shareClass(),
    &jshost::shareManagerClass(),
    &jshost::siteClass(),
    &jshost::userClass(),
    &jshost::userManagerClass(),
    &jshost::administrationClass(),
};

bool cannotConstruct(JSContext* cx, unsigned argc, JS::Value* vp) {
    return jshost::invalidUsage(cx, JS::CallArgsFromVp(argc, vp));
}

int hostSlot(HostClassId id) { return JSCLASS_GLOBAL_SLOT_COUNT + static_cast<int>(id); }

// Defines a host class on the run's global: its constructor under the class's name and its
// prototype in the global's slot.
bool initHostClass(JSContext* cx, JS::HandleObject global, const HostClass& hostClass) {
    JS::RootedObject prototype(
        cx, JS_InitClass(cx, global, nullptr, hostClass.clasp, hostClass.constructor ? hostClass.constructor : cannotConstruct,
                         hostClass.constructorArgs, nullptr, hostClass.methods, nullptr, nullptr));
    if (!prototype) return false;
    JS::SetReservedSlot(global, hostSlot(hostClass.id), JS::ObjectValue(*prototype));
    return true;
}

// The host class named by `id`, or null.
const HostClass* hostClassNamed(jsid id) {
    if (!id.isAtom()) return nullptr;
    JSLinearString* name = id.toLinearString();
    for (const HostClass* hostClass : kHostClasses) {
        if (JS_LinearStringEqualsAscii(name, hostClass->clasp->name)) return hostClass;
    }
    return nullptr;
}

constexpr unsigned kPredefinedAttributes = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;

// The run's predefined objects, bound when a page first names them, in this order when a page
// lists the global's names, and removed in this order at the end of the run.
const char* const kPredefinedNames[] = {"response", "request", "server", "session", "site"};
constexpr int kPredefinedCount = 5;

int predefinedNamed(jsid id) {
    if (!id.isAtom()) return -1;
    for (int i = 0; i < kPredefinedCount; ++i) {
        if (JS_LinearStringEqualsAscii(id.toLinearString(), kPredefinedNames[i])) return i;
    }
    return -1;
}

// Makes the predefined object `index` of the run of `request` and binds it on its global; "session"
// and "site" are null when the request has none. False, with a warning, when it cannot be bound.
bool bindPredefined(JSContext* cx, JS::HandleObject global, int index, const HttpServerRequest& request) {
    JSAutoRealm realm(cx, global);
    JS::RootedObject object(cx);
    bool present = true;
    switch (index) {
        case 0: object = jshost::newHostObject(cx, HostClassId::kHttpServerResponse); break;
        case 1: object = jshost::newHostObject(cx, HostClassId::kHttpServerRequest); break;
        case 2: object = jshost::newHostObject(cx, HostClassId::kServer); break;
        case 3:
            present = request.getSession() != nullptr;
            if (present) object = jshost::newSessionObject(cx, request.getSession());
            break;
        default:
            present = request.getSite() != nullptr;
            if (present) object = jshost::newSiteObject(cx, request.getSite());
    }
    const char* const name = kPredefinedNames[index];
    bool defined = false;
    if (object) {
        defined = JS_DefineProperty(cx, global, name, object, kPredefinedAttributes);
    } else if (!present) {
        defined = JS_DefineProperty(cx, global, name, JS::NullHandleValue, kPredefinedAttributes);
    }
    if (!defined) {
        JS_ClearPendingException(cx);
        LOG_WARNING(Engine::kCategory, "Failed to create predefined \"%s\" object", name);
    }
    return defined;
}

// Binds a predefined object a page names during its run.
bool resolvePredefined(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
    const int index = predefinedNamed(id);
    const ScriptCall* call = index >= 0 ? jshost::currentCall(cx) : nullptr;
    if (call && call->request) *resolved = bindPredefined(cx, global, index, *call->request);
    return true;
}

bool resolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
    if (!JS_ResolveStandardClass(cx, global, id, resolved)) return false;
    if (*resolved) return true;
    const HostClass* hostClass = hostClassNamed(id);
    if (!hostClass) return resolvePredefined(cx, global, id, resolved);
    if (JS::GetReservedSlot(global, hostSlot(hostClass->id)).isObject()) return true;
    if (!initHostClass(cx, global, *hostClass)) return false;
    *resolved = true;
    return true;
}

bool mayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal) {
    return JS_MayResolveStandardClass(names, id, maybeGlobal) || hostClassNamed(id) || predefinedNamed(id) >= 0;
}

// Listing the global's names makes every class first, the host classes in the table's order, and
// binds every predefined object.
bool enumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerableOnly) {
    if (!JS_NewEnumerateStandardClasses(cx, global, properties, enumerableOnly)) return false;
    // Class constructors are not enumerable.
    if (!enumerableOnly) {
        for (const HostClass* hostClass : kHostClasses) {
            if (!jshost::hostPrototype(cx, global, hostClass->id)) return false;
        }
    }
    // The predefined objects are enumerable: they are listed even when only their names are asked.
    const ScriptCall* call = jshost::currentCall(cx);
    if (!call || !call->request) return true;
    for (int i = 0; i < kPredefinedCount; ++i) {
        bool found = false;
        if (!JS_AlreadyHasOwnProperty(cx, global, kPredefinedNames[i], &found)) return false;
        if (!found) bindPredefined(cx, global, i, *call->request);
    }
    return true;
}


void removePredefined(JSContext* cx, JS::HandleObject global) {
    for (const char* name : kPredefinedNames) {
        // Permanent properties refuse to go; only a thrown error counts as a failure.
        if (!JS_DeleteProperty(cx, global, name)) {
            JS_ClearPendingException(cx);
            LOG_WARNING(Engine::kCategory, "Failed to cleanup predefined \"%s\" object", name);
        }
    }
}

}  // namespace

jshost::RunNatives& jshost::currentRunNatives() { return threadContext.natives; }

JSObject* jshost::hostPrototype(JSContext* cx, JS::HandleObject global, HostClassId id) {
    const JS::Value& slot = JS::GetReservedSlot(global, hostSlot(id));
    if (slot.isObject()) return &slot.toObject();
    if (!initHostClass(cx, global, *kHostClasses[static_cast<int>(id)])) return nullptr;
    return &JS::GetReservedSlot(global, hostSlot(id)).toObject();
}

bool Engine::start() {
    if (!initializeLibrary()) return false;
    started_ = true;
    return true;
}

void Engine::stop() { started_ = false; }

int Engine::getContextCount() { return liveContexts; }

uint64_t Engine::getCollectionCount() { return collections; }

bool Engine::translate(PageFile& file, const HttpServerRequest* request, std::string& output) {
    std::string page;
    if (!file.readAll(page)) return false;
    return PageTranslator(request).translate(page, output);
}

namespace {

// Page bytes are Latin-1 to the engine: one character per byte.
std::u16string widen(const std::string& source) {
    std::u16string wide(source.size(), u'\0');
    for (size_t i = 0; i < source.size(); ++i) wide[i] = static_cast<unsigned char>(source[i]);
    return wide;
}

enum class Compiled { kParsingError, kScriptError, kReady };

// The compiled script of `file` for this request: the thread's cached one when the page and its
// includes are unchanged, else a new translation, compiled again only when its text changed.
Compiled compilePage(JSContext* cx, PageFile& file, const HttpServerRequest* request, const std::string& fileName,
                     RefPtr<JS::Stencil>& stencil) {
    CompiledPages& pages = threadContext.pages;
    CompiledPage* page = pages.find(file.getPath(), fileName);
    if (page && page->isSettled() && page->isCurrent(file.getStamp(), request)) {
        stencil = page->stencil;
        return Compiled::kReady;
    }

    std::string text;
    std::string source;
    std::vector<PageInclude> includes;
    if (!file.readAll(text) || !PageTranslator(request, &includes).translate(text, source)) {
        if (page) pages.remove(page);
        return Compiled::kParsingError;
    }
    if (!page || page->source != source) {
        const std::u16string wide = widen(source);
        JS::CompileOptions options(cx);
        options.setFileAndLine(fileName.c_str(), 1);
        JS::SourceText<char16_t> sourceText;
        if (!sourceText.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed)) return Compiled::kScriptError;
        RefPtr<JS::Stencil> compiled = JS::CompileGlobalScriptToStencil(cx, options, sourceText);
        if (!compiled) {
            if (page) pages.remove(page);
            return Compiled::kScriptError;
        }
        if (!page) page = &pages.add(file.getPath(), fileName);
        page->source = std::move(source);
        page->stencil = std::move(compiled);
    }
    page->stamp = file.getStamp();
    page->includes = std::move(includes);
    stencil = page->stencil;
    return Compiled::kReady;
}

}  // namespace

bool Engine::evaluate(PageFile& file, JSContext* cx, JSObject* scopeObject, bool* stopped) {
    ScriptCall* call = jshost::currentCall(cx);
    HttpServerResponse* response = call ? call->response : nullptr;
    const HttpServerRequest* request = call ? call->request : nullptr;
    const std::string fileName = afterLastSlash(request ? request->getUri() : std::string());

    JS::RootedValue result(cx);
    JS::RootedObject scope(cx, scopeObject);
    bool evaluated = false;
    if (!scope || scope == JS::CurrentGlobalOrNull(cx)) {
        // A page run: its script is compiled once and kept while its files stay the same.
        RefPtr<JS::Stencil> stencil;
        const Compiled compiled = compilePage(cx, file, request, fileName, stencil);
        if (compiled == Compiled::kParsingError) {
            if (response) response->write(kParsingError);
            return false;
        }
        if (compiled == Compiled::kReady) {
            JS::CompileOptions options(cx);
            options.setFileAndLine(fileName.c_str(), 1);
            JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, JS::InstantiateOptions(options), stencil));
            evaluated = script && JS_ExecuteScript(cx, script, &result);
        }
    } else {
        std::string source;
        if (!translate(file, request, source)) {
            if (response) response->write(kParsingError);
            return false;
        }
        const std::u16string wide = widen(source);
        JS::CompileOptions options(cx);
        options.setFileAndLine(fileName.c_str(), 1);
        JS::SourceText<char16_t> text;
        JS::RootedObjectVector chain(cx);
        evaluated = text.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed) && chain.append(scope) &&
                    JS::Evaluate(cx, chain, options, text, &result);
    }
    if (!evaluated) {
        if (stopped && !JS_IsExceptionPending(cx))
            *stopped = true;
        else
            reportFailure(cx, response, fileName);
    }
    return evaluated;
}

bool Engine::runPage(PageFile& page, HttpServerRequest& request, HttpServerResponse& response) {
    JSContext* cx = started_ ? threadContext.get() : nullptr;
    if (!cx) {
        LOG_WARNING(kCategory, "Could not create context. Engine is unavailable.");
        return false;
    }

    bool result = false;
    threadContext.timedOut = false;
    {
        JS::RealmOptions options;
        options.creationOptions().setNewCompartmentInExistingZone(*threadContext.zoneGlobal);
        JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
        if (!global) {
            LOG_WARNING(kCategory, "Could not create global object");
        } else {
            JSAutoRealm realm(cx, global);
            {
                ScriptCall call{this, &response, &request};
                JS_SetContextPrivate(cx, &call);

                // A runaway page is stopped from the watchdog's thread; the stop takes effect
                // when the script next checks for interrupts (a blocking host call is not cut).
                const int timeout = scriptTimeout_;
                ThreadContext* const self = &threadContext;
                const ScriptWatchdog::Id watch = ScriptWatchdog::instance().watch(timeout, [self, cx] {
                    self->timedOut = true;
                    JS_RequestInterruptCallbackCanWait(cx);
                });
                result = evaluate(page, cx, global);
                if (result) {
                    threadContext.jobs->runJobs(cx);
                    if (threadContext.jobs->failed()) {
                        reportFailure(cx, &response, afterLastSlash(request.getUri()));
                        result = false;
                    }
                }
                threadContext.jobs->clear();
                ScriptWatchdog::instance().unwatch(watch);
                if (threadContext.timedOut && !result)
                    LOG_WARNING(kCategory, "Script \"%s\" ran longer than %d ms and was stopped", request.getUri().c_str(),
                                timeout);

                JS_SetContextPrivate(cx, nullptr);
                removePredefined(cx, global);
            }
        }
        JS_ClearPendingException(cx);
    }
    // The run's native data goes now (connections given back, edits of records applied); the
    // objects themselves, the global and the rest of the run are left to a collection once in a
    // while, or at once after a run that left much behind.
    threadContext.natives.releaseAll();
    if (++threadContext.runsSinceCollection >= kRunsPerCollection ||
        JS_GetGCParameter(cx, JSGC_BYTES) >= kCollectionBytes) {
        JS_GC(cx);
        threadContext.runsSinceCollection = 0;
    }
    return result;
}
