/*
 * Keeps the server settings in one XML document under the root element "server", turning each
 * dotted key into a path of element names with splitKey and reading or writing it through
 * XmlDocument under the recursive mutex. load reads the file, fills in each missing default of
 * Settings::kWrittenAtStart, replaces defaults of earlier versions and then tells the observers,
 * the log settings first. Setters change only memory until save writes the file, and no
 * notification runs with the mutex held.
 */
#include "config/ConfigManager.h"

#include <unistd.h>

#include <vector>

#include "config/DatabaseNames.h"
#include "config/Settings.h"
#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "core/Utilities.h"

namespace {
// Readable by the owner only: the file holds the TLS key pass phrase.
constexpr mode_t kFileMode = 0600;
constexpr const char* kRoot = "server";

// Names the element of an empty list: "indexer.mappings" gives "mappings"; a key without a dot
// comes back whole.
std::string afterLastDot(const std::string& key) {
    const size_t dot = key.rfind('.');
    return dot == std::string::npos ? key : key.substr(dot + 1);
}

// The path of a dotted key, below the root element "server".
std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> names{kRoot};
    size_t start = 0;
    for (;;) {
        const size_t dot = key.find('.', start);
        // For "indexer.mappings" the result is {"server", "indexer", "mappings"}; when no dot
        // remains, find gives npos and substr takes the rest of the key, so the last name is
        // pushed before returning.
        names.push_back(key.substr(start, dot - start));
        if (dot == std::string::npos) return names;
        start = dot + 1;
    }
}

XmlElement defaultDatabases() {
    XmlElement databases("databases");
    for (const char* name : {DatabaseNames::kServer, DatabaseNames::kIndex}) {
        XmlElement database("database");
        database.addTextChild("name", name);
        // Each database file sits under db/, named after its DatabaseNames constant, e.g.
        // "db/index.db".
        database.addTextChild("path", std::string("db/") + name + ".db");
        database.addTextChild("synchronous", "false");
        databases.addChild(database);
    }
    return databases;
}

XmlElement defaultRequestHandlers() {
    XmlElement handlers("requestHandlers");
    // Its first two entries, in this order, are the old list that updateFormerDefaults recognises.
    const std::pair<const char*, const char*> entries[] = {{"JsHandler", ".zuna$"}, {"ShareHandler", "^/share/"}, {"SubsonicHandler", "^/rest/"}};
    for (const auto& entry : entries) {
        XmlElement handler("requestHandler");
        handler.addTextChild("handler", entry.first);
        handler.addTextChild("urlPattern", entry.second);
        handlers.addChild(handler);
    }
    return handlers;
}

XmlElement defaultMappings() {
    XmlElement mappings("mappings");
    XmlElement mapping("mapping");
    mapping.addTextChild("filePattern", Settings::kAudioFilePattern);
    mapping.addTextChild("metadataReader", "TagLibReader");
    mappings.addChild(mapping);
    return mappings;
}
// The entries a first start writes for a list setting.
XmlElement defaultList(const std::string& key) {
    if (key == Settings::kDatabases.key) return defaultDatabases();
    if (key == Settings::kRequestHandlers.key) return defaultRequestHandlers();
    if (key == Settings::kMappings.key) return defaultMappings();
    // Any other list starts empty, named after the key's last part, because setElement puts this
    // element in place of the old one under its own name.
    return XmlElement(afterLastDot(key));
}
}  // namespace

// Registered before any other observer can be, so the log gets its path and debug flag first on
// every load.
ConfigManager::ConfigManager() { addListener(&logSettings_); }
ConfigManager::~ConfigManager() { removeListener(&logSettings_); }

void ConfigManager::setFileName(const std::string& fileName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fileName_ = fileName;
}

int ConfigManager::load() {
    LOG_DEBUG("ConfigManager", "Loading");
    std::string fileName, aside;
    bool unreadable = false;
    std::vector<std::string> updated;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Copied under the lock so the messages below, which run after it is released, name the
        // file that was loaded.
        fileName = fileName_;
        // A missing or broken file leaves what could be read; a broken one is also kept whole
        // beside it, as the next save writes only what could be read.
        unreadable = !document_.loadKeepingACopy(fileName_, aside) && ::access(fileName_.c_str(), F_OK) == 0;
        if (!document_.has({kRoot})) document_.clearContent({kRoot});  // creates the root
        // Read before applyDefaults, which writes kRequestHandlersRevision when absent; read
        // afterwards it would always be present and the old handler list never recognised.
        const bool handlersMarked = has(Settings::kRequestHandlersRevision.key);
        applyDefaults();
        updated = updateFormerDefaults(handlersMarked);
    }
    // Outside the lock; each observer's reads take the mutex again themselves.
    listeners_.notify(&ConfigListener::configLoaded);
    for (const std::string& key : updated)
        LOG_INFO("ConfigManager", "Setting '%s' had the default of an earlier version; it now has the current default",
                 key.c_str());
    // After the observers ran, so that the log knows its path.
    if (unreadable && !aside.empty()) {
        LOG_WARNING("ConfigManager", "Could not read all of '%s'; it was kept as '%s'", fileName.c_str(), aside.c_str());
    } else if (unreadable) {
        LOG_WARNING("ConfigManager", "Could not read all of '%s' nor keep a copy of it", fileName.c_str());
    }
    removeLeftoverTemporaries(fileName, "ConfigManager");
    return 0;
}

int ConfigManager::save() {
    LOG_DEBUG("ConfigManager", "Saving");
    bool saved;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // False when the temporary could not be written, synced or renamed over the file, which
        // then stays as it was.
        saved = document_.save(fileName_, kFileMode);
    }
    // Observers are told even when the save failed.
    listeners_.notify(&ConfigListener::configSaved);
    return saved ? 0 : 1;
}

void ConfigManager::restoreDefaults() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With every child of the root gone, applyDefaults writes each setting of kWrittenAtStart
    // afresh, lists included.
    document_.clearContent({kRoot});
    applyDefaults();
}

void ConfigManager::applyDefaults() {
    // Missing elements are appended at the end of their parent, so a new file gets its settings in
    // this order; existing values are never overwritten.
    for (const Settings::Any& setting : Settings::kWrittenAtStart) {
        if (const auto* list = std::get_if<ListSetting>(&setting)) {
            // A list present in any form, even empty, is left alone, so removing every entry
            // survives the next load.
            if (!has(list->key)) setElement(list->key, defaultList(list->key));
        } else if (const auto* number = std::get_if<IntSetting>(&setting)) {
            setDefault(number->key, number->defaultValue);
        } else if (const auto* flag = std::get_if<BoolSetting>(&setting)) {
            setDefault(flag->key, flag->defaultValue);
        } else if (const auto* text = std::get_if<TextSetting>(&setting)) {
            setDefault(text->key, text->defaultValue);
        }
    }
}

std::vector<std::string> ConfigManager::updateFormerDefaults(bool handlersMarked) {
    std::vector<std::string> updated;
    // Only an exact match of the whole text counts; any edit keeps the user's pattern.
    if (getString(Settings::kFilePattern.key) == Settings::kFormerFilePattern) {
        setString(Settings::kFilePattern.key, Settings::kFilePattern.defaultValue);
        updated.push_back(Settings::kFilePattern.key);
    }
    const std::vector<XmlElement> mappings = getElement(Settings::kMappings.key).children();
    // Replaced only when the list is exactly the old default: one mapping element with just
    // filePattern ".mp3$" and metadataReader TagLibReader.
    if (mappings.size() == 1 && mappings[0].name() == "mapping" && mappings[0].children().size() == 2 &&
        mappings[0].childText("filePattern") == Settings::kFormerAudioFilePattern &&
        mappings[0].childText("metadataReader") == "TagLibReader") {
        setElement(Settings::kMappings.key, defaultMappings());
        updated.push_back(Settings::kMappings.key);
    }
    // applyDefaults has written the mark by now, so once saved this check never runs again for the
    // file.
    if (!handlersMarked) {
        const std::pair<const char*, const char*> former[] = {{"JsHandler", ".zuna$"}, {"ShareHandler", "^/share/"}};
        const std::vector<XmlElement> handlers = getElement(Settings::kRequestHandlers.key).children();
        // Exactly two requestHandler elements, each with only a handler and a urlPattern, matching
        // former in the same order; a reordered or extended list is kept.
        bool same = handlers.size() == 2;
        for (size_t i = 0; same && i < handlers.size(); ++i) {
            same = handlers[i].name() == "requestHandler" && handlers[i].children().size() == 2 &&
                   handlers[i].childText("handler") == former[i].first && handlers[i].childText("urlPattern") == former[i].second;
        }
        if (same) {
            setElement(Settings::kRequestHandlers.key, defaultRequestHandlers());
            updated.push_back(Settings::kRequestHandlers.key);
        }
    }
    return updated;
}

// An absent key, or one whose element has no child, reads as the empty string.
std::string ConfigManager::getString(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return document_.text(splitKey(key));
}

int ConfigManager::getInt(const std::string& key) { return parseInt(getString(key)); }

bool ConfigManager::getBool(const std::string& key) { return isTrueText(getString(key)); }

XmlElement ConfigManager::getElement(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return document_.element(splitKey(key));
}

bool ConfigManager::has(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return document_.has(splitKey(key));
}

// Creates every missing element along the path and replaces whatever the last one held with the
// text.
void ConfigManager::setString(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    document_.setText(splitKey(key), value);
}

void ConfigManager::setInt(const std::string& key, int value) { setString(key, toString(value)); }

void ConfigManager::setBool(const std::string& key, bool value) { setString(key, toBoolText(value)); }

void ConfigManager::setElement(const std::string& key, const XmlElement& element) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    document_.setElement(splitKey(key), element);
}

void ConfigManager::setDefault(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The mutex is recursive, so has and setString take it again on this thread; holding it across
    // both keeps another thread from setting the key between the check and the write.
    if (!has(key)) setString(key, value);
}

void ConfigManager::setDefault(const std::string& key, int value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!has(key)) setInt(key, value);
}

void ConfigManager::setDefault(const std::string& key, bool value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!has(key)) setBool(key, value);
}
