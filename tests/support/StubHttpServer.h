#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One request as a stub server read it.
struct StubRequest {
    std::string head;  // up to and including the blank line
    std::string body;  // content-length bytes after the head
    std::string method;
    std::string target;                          // as on the request line, query included
    std::map<std::string, std::string> headers;  // names lower-cased

    std::string header(const std::string& lowerName) const;
};

// A small HTTP peer on 127.0.0.1 for tests of what the program sends out. It serves one connection
// at a time: reads the head and a content-length body, records the request, and writes back the
// bytes the handler returns, then closes. hold() makes it keep every answer (after recording the
// request) until release(), so a test can look at the program while it waits; the destructor
// releases and stops it. Every wait is bounded.
class StubHttpServer {
public:
    using Handler = std::function<std::string(const StubRequest&)>;

    explicit StubHttpServer(Handler handler);
    ~StubHttpServer();
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    int port() const { return port_; }
    void setHandler(Handler handler);

    std::vector<StubRequest> requests() const;
    size_t requestCount() const;
    // Waits up to `milliseconds` until `count` requests were read.
    bool waitForRequests(size_t count, int milliseconds = 10000) const;

    void hold();
    void release();
    // Waits until an answer is held back.
    bool waitUntilHolding(int milliseconds = 10000) const;

    // A complete response with a content-length.
    static std::string response(int status, const std::string& body,
                                const std::string& contentType = "text/plain");

private:
    void run();
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Handler handler_;
    std::vector<StubRequest> requests_;
    bool holding_ = false;  // answers wait
    bool waiting_ = false;  // an answer is waiting now
    std::thread thread_;
};
