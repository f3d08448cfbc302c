#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class HttpServerRequest;
class HttpServerResponse;
class Session;
class User;

struct AdminAnswer {
    int status = 200;
    std::string body;
};

AdminAnswer success(const std::string& body = "{\"ok\":true}");
AdminAnswer failure(int status, const std::string& code, const std::string& message);

// One administration request: its parameters, who asks and from where.
class AdminRequest {
public:
    AdminRequest(HttpServerRequest& request, HttpServerResponse& response);

    bool has(const char* name) const;
    std::string text(const char* name) const;
    // "true", "1" or "on".
    bool flag(const char* name) const;
    // Absent: `fallback`; malformed: nullopt.
    std::optional<int64_t> integer(const char* name, int64_t fallback) const;
    bool isPost() const;
    const std::string& address() const { return address_; }
    const std::shared_ptr<User>& user() const;
    const std::shared_ptr<Session>& session() const;
    std::string who() const;

    // The gates of every administration request: logged on, an administrator (unless
    // `anyUser`), and for changes a POST with the session's token. An answer when refused.
    std::optional<AdminAnswer> refuse(bool change, bool anyUser = false) const;

    // One info line per change: who, what, from where.
    void logChange(const std::string& what) const;

    HttpServerRequest& request;
    HttpServerResponse& response;

private:
    std::string address_;
};

// The areas.
AdminAnswer setupArea(AdminRequest& request);
AdminAnswer usersArea(AdminRequest& request);
AdminAnswer sharesArea(AdminRequest& request);
AdminAnswer sitesArea(AdminRequest& request);
AdminAnswer foldersArea(AdminRequest& request);
AdminAnswer settingsArea(AdminRequest& request);
AdminAnswer logArea(AdminRequest& request);
AdminAnswer statisticsArea(AdminRequest& request);
AdminAnswer accountArea(AdminRequest& request);
