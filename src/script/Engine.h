#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class HttpServerRequest;
class HttpServerResponse;
class PageFile;
struct JSContext;
class JSObject;

// Runs script pages: translates a page into one script, runs it against a fresh global object with
// the host classes and the predefined objects "response", "request", "server", "session" and
// "site", and writes what it produces, and the text of a script error, to the response.
//
// Each thread that runs pages gets one script context of its own at its first run, kept for the
// thread's life and destroyed on it when it ends; every engine of the process shares it. The script
// library is initialised once per process, at the first start, and shut down at the process's exit.
// start and stop run while no page runs; runPage runs on many threads at once.
class Engine {
public:
    static constexpr const char* kCategory = "Engine";
    // Each context's garbage-collected heap; a page that needs more fails with a script error.
    static constexpr uint32_t kHeapLimit = 8 * 1024 * 1024;

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False when the script library cannot be initialised.
    bool start();
    void stop();
    bool isStarted() const { return started_; }

    // Milliseconds a run may take before it is stopped; 0 lets runs take any time.
    void setScriptTimeout(int milliseconds) { scriptTimeout_ = milliseconds; }
    int getScriptTimeout() const { return scriptTimeout_; }

    // Runs one page for one request; true when translation and evaluation both succeeded.
    bool runPage(PageFile& page, HttpServerRequest& request, HttpServerResponse& response);
    // Reads the whole file and appends its script to `output`; false when a directive failed.
    bool translate(PageFile& file, const HttpServerRequest* request, std::string& output);
    // Translates the file and evaluates it in the running context, with `scope` as the scope
    // object; errors go to the response of the context's run. With `stopped`, a run stopped from
    // outside (its time limit) is not reported but told there, for the caller to end the run.
    bool evaluate(PageFile& file, JSContext* context, JSObject* scope, bool* stopped = nullptr);

    // Contexts alive in the process: one per thread that has run a page and not yet ended.
    static int getContextCount();
    // Full collections of every context's heap so far, for tests and statistics.
    static uint64_t getCollectionCount();

private:
    std::atomic<bool> started_{false};
    std::atomic<int> scriptTimeout_{0};
};
