// Server settings as the window's Settings tab has them, and the restart that the window's Stop and
// Start make: the HTTP server stops and starts again inside the process. Settings the server reads
// only when it starts say so; a restart that fails with new ones falls back on those it ran with.
#include <boost/regex.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServer.h"
#include "security/Permission.h"
#include "security/UserManager.h"

namespace {

// Category of this file's log messages.
constexpr const char* kCategory = "Administration";

// kPattern is offered to the pages as "text" (see kindName) but must compile as a regular
// expression before save accepts it.
enum class Kind { kText, kNumber, kFlag, kSecret, kPattern };

// One setting the Settings tab can edit. min and max are checked only for kNumber.
struct Editable {
    const char* key;
    const char* label;
    Kind kind;
    bool atStart;  // read when the HTTP server starts
    int min;
    int max;
    std::string fallback;  // what the server uses while conf/server.xml does not name it
};

// These overloads turn a Settings default of type int, bool or const char* into the text form used
// as fallback. The type of each defaultValue picks the overload.
std::string text(int value) { return std::to_string(value); }
std::string text(bool value) { return value ? "true" : "false"; }
std::string text(const char* value) { return value; }

// The order of this table is the order of the listed items and of the text hashed by revision(). A
// row added here is listed, accepted by save and part of the revision.
const Editable kEditable[] = {
    {Settings::kServerAddress.key, "Address to listen on (0.0.0.0: every network)", Kind::kText, true, 0, 0, text(Settings::kServerAddress.defaultValue)},
    {Settings::kServerPort.key, "Port", Kind::kNumber, true, 1, 65535, text(Settings::kServerPort.defaultValue)},
    {Settings::kSslEnabled.key, "HTTPS (TLS)", Kind::kFlag, true, 0, 0, text(Settings::kSslEnabled.defaultValue)},
    {Settings::kSslCertificateFile.key, "Certificate file (PEM)", Kind::kText, true, 0, 0, ""},
    {Settings::kSslCertificateKeyFile.key, "Key file (PEM)", Kind::kText, true, 0, 0, ""},
    {Settings::kSslCertificateKeyPassword.key, "Key pass phrase", Kind::kSecret, true, 0, 0, ""},
    {Settings::kMaxSessions.key, "Sessions at most", Kind::kNumber, true, 1, 100000, text(Settings::kMaxSessions.defaultValue)},
    {Settings::kSessionTimeout.key, "Session time-out (milliseconds)", Kind::kNumber, true, 1000, 86400000, text(Settings::kSessionTimeout.defaultValue)},
    {Settings::kLogOnMaxFailures.key, "Failed log-ons before an address waits", Kind::kNumber, true, 1, 1000, text(Settings::kLogOnMaxFailures.defaultValue)},
    {Settings::kLogOnFailureWindow.key, "Counting failed log-ons over (seconds)", Kind::kNumber, true, 1, 86400, text(Settings::kLogOnFailureWindow.defaultValue)},
    {Settings::kLogOnBlockTime.key, "First wait (seconds)", Kind::kNumber, true, 1, 86400, text(Settings::kLogOnBlockTime.defaultValue)},
    {Settings::kFilePattern.key, "Files to index (regular expression)", Kind::kPattern, false, 0, 0, text(Settings::kFilePattern.defaultValue)},
    {Settings::kIncludeHidden.key, "Index hidden files", Kind::kFlag, false, 0, 0, text(Settings::kIncludeHidden.defaultValue)},
    {Settings::kDlnaEnabled.key, "Televisions and players on the local network find the server", Kind::kFlag, true, 0, 0, text(Settings::kDlnaEnabled.defaultValue)},
    {Settings::kDlnaFriendlyName.key, "Name devices show (empty: \"Zunacast on\" and the host name)", Kind::kText, true, 0, 0, ""},
    {Settings::kDlnaAccount.key, "Account whose shares devices see (empty: devices see nothing)", Kind::kText, true, 0, 0, ""},
    {Settings::kDlnaNetworks.key, "Networks whose devices are answered (address/length, space between)", Kind::kText, true, 0, 0, text(Settings::kDlnaNetworks.defaultValue)},
    {Settings::kPictureCacheSize.key, "Scaled pictures kept at most (MB; 0: none kept)", Kind::kNumber, false, 0, 1048576, text(Settings::kPictureCacheSize.defaultValue)},
};

// Networks as the media server reads them: IPv4 address/prefix-length or one address each.
bool validNetworks(const std::string& text) {
    static const boost::regex kNetwork("^(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){3}(/([0-9]|[12][0-9]|3[0-2]))?$");
    size_t at = 0;
    while (at < text.size()) {
        // Spaces, commas and tabs all separate entries, and runs of them are allowed. An empty
        // text, or one of separators only, is valid.
        const size_t start = text.find_first_not_of(" ,\t", at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" ,\t", start);
        if (end == std::string::npos) end = text.size();
        if (!boost::regex_match(text.substr(start, end - start), kNetwork)) return false;
        at = end;
    }
    return true;
}

// Guards runningValues, restartDue and restarting across page requests and the restart thread.
std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}
// The start-time settings the server runs with, kept when the first of them is changed, so that
// a restart that fails with the new ones can fall back; and whether a restart is due.
std::map<std::string, std::string>& runningValues() {
    // Holds only atStart keys. It is empty while no start-time change is pending.
    static std::map<std::string, std::string> values;
    return values;
}
// Set by save when a start-time setting changes; cleared only after a successful restart.
bool restartDue = false;
// True from the moment restart accepts a request until restartServer ends, so a second restart is
// refused meanwhile.
bool restarting = false;

// The configuration's value when it names the key, otherwise the table's fallback. Without a
// ConfigManager this is always the fallback.
std::string current(const Editable& setting) {
    ConfigManager* config = ConfigManager::instance();
    return config && config->has(setting.key) ? config->getString(setting.key) : setting.fallback;
}

// An MD5 of every current value, one per line. The secret is hashed too, so a changed pass phrase
// changes the revision without being sent. save refuses a request whose revision differs from this
// one, which catches edits made in between.
std::string revision() {
    std::string all;
    for (const Editable& setting : kEditable) all += current(setting) + '\n';
    return md5Hex(all);
}

// kText and kPattern both fall to the default and are reported as "text".
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::kNumber: return "number";
        case Kind::kFlag: return "flag";
        case Kind::kSecret: return "secret";
        default: return "text";
    }
}

// Values are read before the lock is taken. The lock covers only the revision and the two flags.
AdminAnswer list() {
    std::vector<std::string> items;
    for (const Editable& setting : kEditable) {
        JsonObject item;
        item.text("key", setting.key).text("label", setting.label).text("kind", kindName(setting.kind)).boolean("atStart", setting.atStart);
        // A secret never leaves the server: the page learns only whether one is set.
        if (setting.kind == Kind::kSecret) item.boolean("set", !current(setting).empty());
        else item.text("value", current(setting));
        items.push_back(item.str());
    }
    std::lock_guard<std::mutex> lock(stateMutex());
    return success(JsonObject()
                       .text("revision", revision())
                       .boolean("restartDue", restartDue)
                       .boolean("restarting", restarting)
                       .raw("items", jsonArray(items))
                       .str());
}

// Every submitted value is checked before anything is written. The first bad value returns an
// error and leaves the configuration untouched.
AdminAnswer save(AdminRequest& request) {
    if (request.text("revision") != revision()) return failure(409, "stale", "changed by someone else");
    std::vector<std::pair<const Editable*, std::string>> changes;
    for (const Editable& setting : kEditable) {
        if (!request.has(setting.key)) continue;
        std::string value = request.text(setting.key);
        // A blank secret means "leave it as it is" unless clearPassPhrase is set, so a page can
        // omit the pass phrase without erasing it.
        if (setting.kind == Kind::kSecret && value.empty() && !request.flag("clearPassPhrase")) continue;
        // A flag is stored as "true" or "false" whatever text was sent.
        if (setting.kind == Kind::kFlag) value = request.flag(setting.key) ? "true" : "false";
        if (setting.kind == Kind::kNumber) {
            // Only the range is checked here; the stored value stays the request's text. A port of
            // 70000 fails the 1–65535 range.
            const std::optional<int64_t> number = request.integer(setting.key, -1);
            if (!number || *number < setting.min || *number > setting.max)
                return failure(400, "bad-value", std::string(setting.label) + ": a number from " + std::to_string(setting.min) +
                                                     " to " + std::to_string(setting.max) + ".");
        }
        // Only the listening address gets this check.
        if (setting.kind == Kind::kText && std::string(setting.key) == Settings::kServerAddress.key &&
            !isValidIpAddress(value, false))
            return failure(400, "bad-value", "The address is four numbers separated by dots, such as 0.0.0.0.");
        // An empty account is allowed; otherwise the name must belong to an existing user.
        if (std::string(setting.key) == Settings::kDlnaAccount.key && !value.empty()) {
            UserManager* users = UserManager::instance();
            if (!users || !users->findUserByName(value)) return failure(400, "bad-value", "No account is named \"" + value + "\".");
        }
        if (std::string(setting.key) == Settings::kDlnaNetworks.key) {
            if (!validNetworks(value))
                return failure(400, "bad-value", "Networks are written as 192.168.0.0/16, separated by spaces or commas.");
        }
        // Building the regex throws regex_error when the text does not compile.
        if (setting.kind == Kind::kPattern) {
            try {
                boost::regex check(value);
            } catch (const boost::regex_error&) {
                return failure(400, "bad-value", std::string(setting.label) + ": not a regular expression.");
            }
        }
        // This applies to every kind, secrets included.
        if (value.find_first_of("\r\n") != std::string::npos) return failure(400, "bad-value", "Values are one line each.");
        // Only values that differ from the current ones count. When none do, nothing is logged or
        // written and the list is returned.
        if (value != current(setting)) changes.emplace_back(&setting, value);
    }
    if (changes.empty()) return list();
    ConfigManager* config = ConfigManager::instance();
    std::string names;
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        for (const auto& [setting, value] : changes) {
            if (setting->atStart) {
                // The snapshot is taken once, at the first start-time change since the last
                // successful restart, and before this save writes anything. Later saves leave it
                // alone, so it keeps the values the server last started with.
                if (runningValues().empty()) {
                    for (const Editable& each : kEditable) {
                        if (each.atStart) runningValues()[each.key] = current(each);
                    }
                }
                restartDue = true;
            }
            // The new value lives in memory from here on, even if writing the file fails below.
            config->setString(setting->key, value);
            names += (names.empty() ? "" : ", ") + std::string(setting->key);
        }
    }
    // Values are not logged: one of them may be a pass phrase.
    request.logChange("changed the settings " + names);
    // The answer is 500 while the change stays in effect in memory.
    if (config->save() != 0) return failure(500, "not-saved", "The change is made but could not be written to its file.");
    return list();
}

// Runs on its own detached thread. If the start with the new settings fails and a snapshot exists,
// the old values are written back, saved and tried again. If that start fails too, restartDue
// stays set and the snapshot is kept. restarting is cleared in every case.
void restartServer() {
    // Let the answer reach the page before the workers go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HttpServer* server = HttpServer::instance();
    server->stop();
    bool started = server->start();
    // The lock is held through any fallback start, so list, save and restart wait until the server
    // is up again or has failed.
    std::lock_guard<std::mutex> lock(stateMutex());
    if (!started && !runningValues().empty()) {
        LOG_WARNING(kCategory, "The server could not start with the new settings; it starts with the ones it ran with");
        ConfigManager* config = ConfigManager::instance();
        for (const auto& [key, value] : runningValues()) config->setString(key, value);
        config->save();
        started = server->start();
    }
    if (started) {
        runningValues().clear();
        restartDue = false;
    }
    restarting = false;
}

// The check and the setting of restarting happen under one lock, so of two simultaneous requests
// only one restarts.
AdminAnswer restart(AdminRequest& request) {
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        if (restarting) return failure(409, "restarting", "The server is restarting already.");
        restarting = true;
    }
    request.logChange("restarted the server");
    ConfigManager* config = ConfigManager::instance();
    // Port, address and TLS are the saved values the server tries first. After a failed start it
    // may come up with the snapshot's values instead.
    const std::string body = JsonObject()
                                 .boolean("ok", true)
                                 .number("port", config->getInt(Settings::kServerPort.key))
                                 .text("address", config->getString(Settings::kServerAddress.key))
                                 .boolean("tls", config->getBool(Settings::kSslEnabled.key))
                                 .str();
    // The answer is returned at once; the 300 ms pause in restartServer lets it go out before the
    // server stops.
    std::thread(restartServer).detach();
    return success(body);
}

}  // namespace

// A GET lists the settings. A POST is refused or allowed as a change, then dispatched on "action".
AdminAnswer settingsArea(AdminRequest& request) {
    const bool change = request.isPost();
    if (auto refused = request.refuse(change)) return *refused;
    if (!change) return list();
    const std::string action = request.text("action");
    if (action == "save") return save(request);
    if (action == "restart") return restart(request);
    return failure(400, "bad-request", "Unknown action.");
}
