/*
 * Keeps the window settings as a sorted key-to-text map backed by an XML file. Defaults are
 * inserted without replacing existing keys, both at construction and after every load, so a key
 * that is missing from the file or stored empty reads as its default. save() rebuilds the settings
 * element from the whole map. getBool() falls back to the table of defaults for any value that is
 * neither "1" nor "0".
 */
#include "desktop/AppSettings.h"

#include <utility>

#include "config/XmlFile.h"

namespace {
const std::pair<const char*, const char*> kDefaults[] = {
    {AppSettings::kAutoStart, "0"},   {AppSettings::kCheckForUpdates, "1"}, {AppSettings::kConfirmExit, "0"},
    {AppSettings::kMinimizeToTray, "1"}, {AppSettings::kUpnpEnabled, "0"},
};

// Linear search through the defaults table; it returns null for any other key, which getBool()
// then reads as false.
const char* defaultOf(const std::string& key) {
    for (const auto& entry : kDefaults)
        if (key == entry.first) return entry.second;
    return nullptr;
}
}  // namespace

AppSettings::AppSettings(std::string path) : path_(std::move(path)) { applyDefaults(); }

void AppSettings::load() {
    // Cleared first so that keys removed from the file do not survive a reload.
    values_.clear();
    removeLeftoverTemporaries(path_, "AppSettings");
    XmlDocument document;
    if (document.loadFile(path_)) {
        if (const std::optional<XmlElement> root = document.topLevel("settings")) {
            for (const XmlElement& child : root->children()) {
                const std::string value = child.text();
                // Empty text is dropped, so that key takes its default below or stays absent.
                if (!value.empty()) values_[child.name()] = value;
            }
        }
    }
    applyDefaults();
}

bool AppSettings::save() const {
    // Whatever else the file holds (comments, a declaration) survives; the settings are rewritten.
    XmlDocument document;
    if (!document.loadFile(path_)) document.clear();
    XmlElement root("settings");
    for (const auto& [key, value] : values_) root.addTextChild(key.c_str(), value);
    document.setTopLevel(root);
    return document.save(path_, 0644);
}

void AppSettings::restoreDefaults() {
    // Plain assignment overwrites the current values, unlike applyDefaults().
    for (const auto& entry : kDefaults) values_[entry.first] = entry.second;
}

std::string AppSettings::get(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

void AppSettings::set(const std::string& key, const std::string& value) { values_[key] = value; }

bool AppSettings::getBool(const std::string& key) const {
    const std::string value = get(key);
    if (value == "1") return true;
    if (value == "0") return false;
    const char* fallback = defaultOf(key);
    // A key with no default and no valid value, such as websiteUrl, reads as false.
    return fallback && std::string(fallback) == "1";
}

std::string AppSettings::websiteUrl() const {
    const std::string url = get(kWebsiteUrl);
    return url.empty() ? kDefaultWebsiteUrl : url;
}

std::string AppSettings::websitePage(const std::string& path) const {
    std::string url = websiteUrl();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + path;
}

void AppSettings::applyDefaults() {
    // emplace leaves existing keys untouched, so loaded or set values win over defaults.
    for (const auto& entry : kDefaults) values_.emplace(entry.first, entry.second);
}
