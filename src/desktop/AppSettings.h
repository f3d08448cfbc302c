#pragma once

#include <map>
#include <string>

// The window's own settings, kept in settings.xml in the home folder: a table of key to text
// value. Booleans are "1" and "0". Keys this program does not know are kept and saved again.
class AppSettings {
public:
    static constexpr const char* kFileName = "settings.xml";

    static constexpr const char* kAutoStart = "autoStart";
    static constexpr const char* kCheckForUpdates = "checkForUpdates";
    static constexpr const char* kConfirmExit = "confirmExit";
    static constexpr const char* kMinimizeToTray = "minimizeToTray";
    static constexpr const char* kUpnpEnabled = "upnpEnabled";
    // Optional: the product web site. Never added by the program, so a file without it follows the
    // default, which is a reserved name that reaches nobody.
    static constexpr const char* kWebsiteUrl = "websiteUrl";
    static constexpr const char* kDefaultWebsiteUrl = "https://www.zunacast.example";
    // Optional, kept like the web site: the router's root description URL, which skips discovery.
    static constexpr const char* kUpnpGatewayUrl = "upnpGatewayUrl";
    // Optional: "host" or "host:port" of the update server. Empty (the default) contacts nobody.
    static constexpr const char* kUpdateServer = "updateServer";

    explicit AppSettings(std::string path = kFileName);

    // Reads the file; a missing or unreadable one gives the defaults.
    void load();
    // Writes every key, sorted, through a temporary file; false when the file could not be written.
    bool save() const;
    // The five settings of the window back to their defaults; other keys stay.
    void restoreDefaults();

    std::string get(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
    bool has(const std::string& key) const { return values_.count(key) != 0; }
    // "1" is true and "0" false; any other value reads as the key's default.
    bool getBool(const std::string& key) const;
    void setBool(const std::string& key, bool value) { set(key, value ? "1" : "0"); }

    std::string websiteUrl() const;
    // The web site with `path` appended, without a doubled "/".
    std::string websitePage(const std::string& path) const;

    const std::map<std::string, std::string>& values() const { return values_; }
    const std::string& path() const { return path_; }

private:
    void applyDefaults();

    std::string path_;
    std::map<std::string, std::string> values_;  // sorted, as they are written
};
