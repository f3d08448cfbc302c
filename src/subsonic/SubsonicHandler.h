#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/RequestHandler.h"

class User;

// The API that phone and desktop music apps speak, under "/rest/": "/rest/NAME" and
// "/rest/NAME.view", GET or form POST, answered in XML (default) or JSON ("f=json", "f=jsonp"
// with "callback"), always with HTTP 200 and the API's envelope, errors included.
//
// Apps send their credentials with every request ("u" with "p" clear or "enc:" hex, "u" with
// "t" = md5(secret + "s"), or "apiKey"), so the handler logs them on itself: the password is the
// account's or an app password, tokens and API keys need an app secret (security/ClientSecrets).
// Failed checks count in the server's log-on throttle, and while an address is blocked it is
// answered error 40 without a check. A check that passed is remembered for a few minutes (a page of
// covers is hundreds of requests), until any account or app secret changes. The user then gets the
// session it has from that address, or a new one within its limits, and everything it sees or
// fetches is filtered by the share rules at its address.
class SubsonicHandler : public RequestHandler {
public:
    static constexpr const char* kName = "SubsonicHandler";
    // Checks remembered this long.
    static constexpr int64_t kCheckSeconds = 300;

    static void registerKind();

    bool logsOnItself() const override { return true; }
    bool handle(HttpServerRequest& request, HttpServerResponse& response) override;

private:
    struct Check {
        std::string userGuid;
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point until;
    };

    // The user the request's credentials name; 0 with the error code (and message) when none.
    int logOn(HttpServerRequest& request, User& user, std::string& message);
    bool remembered(const std::string& key, std::string& userGuid);
    void remember(const std::string& key, const std::string& userGuid);

    std::mutex mutex_;
    std::unordered_map<std::string, Check> checks_;
};
