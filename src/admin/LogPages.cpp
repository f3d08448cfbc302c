// The server log as the window shows it: the latest lines, newest first, filtered by level and text.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "config/ConfigManager.h"
#include "config/Settings.h"

namespace {

// Only the last 1 << 20 = 1,048,576 bytes of each daily file are read, so older lines of a larger
// file are never offered.
constexpr long kTailBytes = 1 << 20;  // of each file read
// However large the "limit" asked for, the answer holds at most this many lines.
constexpr int64_t kMaxLines = 1000;

// Expands the log path pattern with strftime at the local time of `when`, so date fields in the
// pattern name one file per day. It returns an empty path when strftime yields nothing or the
// result does not fit in 1024 bytes.
std::string logFileOf(const std::string& pattern, time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char path[1024];
    if (std::strftime(path, sizeof path, pattern.c_str(), &local) == 0) return {};
    return path;
}

// The end of a file, in whole lines.
std::vector<std::string> tailLines(const std::string& path) {
    std::vector<std::string> lines;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return lines;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    // A 3,145,728-byte file is read from 3,145,728 − 1,048,576 = 2,097,152; a file at or under the
    // tail size is read from 0.
    const long start = size > kTailBytes ? size - kTailBytes : 0;
    std::fseek(file, start, SEEK_SET);
    std::string text(static_cast<size_t>(size - start), '\0');
    // The string is cut to the bytes fread really delivered, so a short read leaves no trailing
    // NULs.
    text.resize(std::fread(&text[0], 1, text.size(), file));
    std::fclose(file);
    size_t begin = 0;
    // Reading from the middle of a file usually starts inside a line, so everything up to and
    // including the first newline is dropped. A tail with no newline at all yields no lines.
    if (start > 0) begin = text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        // CRLF endings lose their '\r', and empty lines are skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

// An empty `part` matches any text, so a request without "q" keeps every line. Both strings are
// folded byte by byte with tolower, so only single-byte letters compare without case.
bool containsIgnoringCase(const std::string& text, const std::string& part) {
    if (part.empty()) return true;
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

}  // namespace

// refuse gets false, which marks a request that changes nothing. The settings and shares areas
// pass isPost there.
AdminAnswer logArea(AdminRequest& request) {
    if (auto refused = request.refuse(false)) return *refused;
    const std::string level = request.text("level");  // "", "debug", "info" or "warning": that level and above
    if (!level.empty() && level != "debug" && level != "info" && level != "warning")
        return failure(400, "bad-request", "The level is debug, info or warning.");
    // The default is 200. Values above kMaxLines are cut to it at the next step rather than
    // refused.
    const std::optional<int64_t> limit = request.integer("limit", 200);
    if (!limit || *limit < 1) return failure(400, "bad-request", "The parameter \"limit\" must be a positive number.");
    const std::string text = request.text("q");
    ConfigManager* config = ConfigManager::instance();
    // Without a ConfigManager the built-in default pattern is used.
    const std::string pattern = config ? config->getString(Settings::kLogPath.key) : Settings::kLogPath.defaultValue;

    // Today's file, then yesterday's, newest line first.
    const time_t now = std::time(nullptr);
    std::vector<std::string> items;
    // A limit of 5000 gives 1000 lines; a limit of 50 gives 50.
    const int64_t wanted = std::min(*limit, kMaxLines);
    // Reading stops after two files or as soon as enough lines are collected, so yesterday's file
    // is opened only when today's falls short.
    for (int day = 0; day < 2 && static_cast<int64_t>(items.size()) < wanted; ++day) {
        // Yesterday is taken as exactly 86400 seconds before now.
        const std::vector<std::string> lines = tailLines(logFileOf(pattern, now - day * 86400));
        for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int64_t>(items.size()) < wanted; ++it) {
            // "<level>\t[<time>] <category> - <message>"
            const size_t tab = it->find('\t');
            // A line without a tab has no level; its whole text is the rest, and it counts as
            // info.
            const std::string lineLevel = tab == std::string::npos ? "" : it->substr(0, tab);
            const std::string rest = tab == std::string::npos ? *it : it->substr(tab + 1);
            const bool isWarning = lineLevel == "WARNING";
            const bool isDebug = lineLevel == "DEBUG";
            // With "warning" only lines labelled WARNING pass. With "info" only DEBUG lines are
            // dropped. With an empty level every line passes.
            if (level == "warning" && !isWarning) continue;
            if (level == "info" && isDebug) continue;
            // The text filter looks only at the part after the tab, not at the level label.
            if (!containsIgnoringCase(rest, text)) continue;
            std::string time, category, message = rest;
            // "[10:15:00] Setup - Wrong code" gives time "10:15:00", category "Setup" and message
            // "Wrong code". Without "] " the message is the whole rest. Without " - " the category
            // stays empty and the message is everything after "] ".
            if (rest.size() > 1 && rest[0] == '[') {
                const size_t close = rest.find("] ");
                if (close != std::string::npos) {
                    time = rest.substr(1, close - 1);
                    const std::string after = rest.substr(close + 2);
                    const size_t dash = after.find(" - ");
                    category = dash == std::string::npos ? "" : after.substr(0, dash);
                    message = dash == std::string::npos ? after : after.substr(dash + 3);
                }
            }
            // Any label other than WARNING or DEBUG, including none, is reported as "info".
            items.push_back(JsonObject()
                                .text("level", isWarning ? "warning" : isDebug ? "debug" : "info")
                                .text("time", time)
                                .text("category", category)
                                .text("message", message)
                                .str());
        }
    }
    return success(JsonObject().raw("items", jsonArray(items)).str());
}
