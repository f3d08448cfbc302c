/*
 * Runs server pages as JavaScript on each thread's own script context. runPage takes the thread's
 * context, makes a fresh global for the run, and keeps a RunScope alive while evaluate runs the
 * page and the promise jobs run. evaluate compiles a page run through the context's page cache,
 * and any other scope by translating the page afresh. Failures are written to the response through
 * scripterror. The run must be bracketed by beginRun and endRun, with the global and RunScope gone
 * before endRun.
 */
#include "script/Engine.h"

#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/Session.h"
#include "script/GlobalObject.h"
#include "script/PageCache.h"
#include "script/PageFile.h"
#include "script/PageTranslator.h"
#include "script/ScriptContext.h"
#include "script/ScriptError.h"
#include "script/ScriptRun.h"
#include "script/ScriptWatchdog.h"

namespace {

// One run on a thread's context, from its start to its end on every path: the run is handed to
// the host objects and watched for its time limit while the scope lasts; at its end the watch is
// dropped, then the run's promise jobs, its predefined objects and the run itself.
class RunScope {
public:
    // global is only a handle, so the rooted object it points to must outlive this scope. In
    // runPage the Rooted global is declared first and so is destroyed after the scope.
    RunScope(ScriptContext& context, ScriptRun& run, JS::HandleObject global, int timeout)
        : context_(context), global_(global) {
        context_.setRun(&run);
        // A runaway page is stopped from the watchdog's thread; the stop takes effect when the
        // script next checks for interrupts (a blocking host call is not cut).
        ScriptContext* const stopped = &context_;
        // The lambda captures a pointer to the context, not the scope, and the destructor
        // unwatches before the context's run is cleared.
        watch_ = ScriptWatchdog::instance().watch(timeout, [stopped] { stopped->stop(); });
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    ~RunScope() {
        context_.dropJobs();
        ScriptWatchdog::instance().unwatch(watch_);
        context_.setRun(nullptr);
        globalobject::removePredefined(context_.get(), global_);
    }

private:
    ScriptContext& context_;
    JS::HandleObject global_;
    ScriptWatchdog::Id watch_ = 0;
};

}  // namespace

std::shared_ptr<Session> ScriptRun::session() const { return request.getSession(); }

// started_ is set only when the script library initialises; otherwise runPage refuses every page.
bool Engine::start() {
    if (!ScriptContext::initializeLibrary()) return false;
    started_ = true;
    return true;
}

// Only clears the flag, so later runPage calls fail and contexts already made are left alone.
void Engine::stop() { started_ = false; }

int Engine::getContextCount() { return ScriptContext::count(); }

uint64_t Engine::getCollectionCount() { return ScriptContext::collections(); }

// Reads the whole page and translates it to script. Fails when either step fails, and request may
// be null.
bool Engine::translate(PageFile& file, const HttpServerRequest* request, std::string& output) {
    std::string page;
    if (!file.readAll(page)) return false;
    return PageTranslator(request).translate(page, output);
}

bool Engine::evaluate(PageFile& file, JSContext* cx, JSObject* scopeObject, bool* stopped) {
    ScriptContext* context = ScriptContext::forThisThread();
    // Without a context or run there is no response, so errors are reported without one.
    ScriptRun* run = context ? context->run() : nullptr;
    HttpServerResponse* response = run ? &run->response : nullptr;
    const HttpServerRequest* request = run ? &run->request : nullptr;
    // The last segment of the request URI names the script in compile options and error reports;
    // it is empty without a request.
    const std::string fileName = afterLastSlash(request ? request->getUri() : std::string());

    JS::RootedValue result(cx);
    JS::RootedObject scope(cx, scopeObject);
    bool evaluated = false;
    // A null scope or the current global means a page run. Any other object evaluates the page on
    // a scope chain made of that object.
    if (!scope || scope == JS::CurrentGlobalOrNull(cx)) {
        // A page run: its script is compiled once and kept while its files stay the same.
        RefPtr<JS::Stencil> stencil;
        const PageCache::Compiled compiled =
            context ? context->pages().compile(cx, file, request, fileName, stencil) : PageCache::Compiled::kScriptError;
        if (compiled == PageCache::Compiled::kParsingError) {
            if (response) response->write(scripterror::kParsingError);
            return false;
        }
        // kScriptError runs neither branch, so evaluated stays false and the failure is reported
        // below.
        if (compiled == PageCache::Compiled::kReady) {
            JS::CompileOptions options(cx);
            options.setFileAndLine(fileName.c_str(), 1);
            JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, JS::InstantiateOptions(options), stencil));
            evaluated = script && JS_ExecuteScript(cx, script, &result);
        }
    } else {
        // This path has no cache: each call reads, translates and compiles the page again.
        std::string source;
        if (!translate(file, request, source)) {
            if (response) response->write(scripterror::kParsingError);
            return false;
        }
        const std::u16string wide = widenPageBytes(source);
        JS::CompileOptions options(cx);
        options.setFileAndLine(fileName.c_str(), 1);
        JS::SourceText<char16_t> text;
        JS::RootedObjectVector chain(cx);
        // The text borrows wide, which lives until the end of this block and outlasts the
        // evaluation.
        evaluated = text.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed) && chain.append(scope) &&
                    JS::Evaluate(cx, chain, options, text, &result);
    }
    if (!evaluated) {
        // A failure with no pending exception, when stopped is given, is taken as a stop and not
        // reported; every other failure is reported, with the timeout state.
        if (stopped && !JS_IsExceptionPending(cx))
            *stopped = true;
        else
            scripterror::reportFailure(cx, response, fileName, context && context->timedOut(),
                                       context ? context->timeoutLine() : 0);
    }
    return evaluated;
}

bool Engine::runPage(PageFile& page, HttpServerRequest& request, HttpServerResponse& response) {
    ScriptContext* context = started_ ? ScriptContext::forThisThread() : nullptr;
    if (!context) {
        LOG_WARNING(kCategory, "Could not create context. Engine is unavailable.");
        return false;
    }
    JSContext* cx = context->get();

    bool result = false;
    // Copied once, so the limit logged below matches the one watched even if the setting changes
    // during the run.
    const int timeout = scriptTimeout_;
    context->beginRun();
    {
        // Each run gets a new global built from the context's zone global, so names defined by one
        // page do not reach the next.
        JS::RootedObject global(cx, globalobject::newRunGlobal(cx, context->zoneGlobal()));
        if (!global) {
            LOG_WARNING(kCategory, "Could not create global object");
        } else {
            JSAutoRealm realm(cx, global);
            ScriptRun run{*this, request, response};
            RunScope scope(*context, run, global, timeout);
            result = evaluate(page, cx, global);
            // Promise jobs run only after a successful evaluation and while RunScope still holds
            // the run. A failure in them fails the page.
            if (result && !context->runJobs()) {
                scripterror::reportFailure(cx, &response, afterLastSlash(request.getUri()), context->timedOut(),
                                           context->timeoutLine());
                result = false;
            }
        }
        // Cleared after the realm and RunScope have ended, so no exception is left on the context
        // for its next run.
        JS_ClearPendingException(cx);
    }
    // Logged only when a stop by timeout made the run fail.
    if (context->timedOut() && !result)
        LOG_WARNING(kCategory, "Script \"%s\" ran longer than %d ms and was stopped", request.getUri().c_str(), timeout);
    context->endRun();
    return result;
}
