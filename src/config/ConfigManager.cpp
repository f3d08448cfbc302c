#include "config/ConfigManager.h"

#include <vector>

#include "config/DatabaseNames.h"
#include "config/Settings.h"
#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "core/Utilities.h"

namespace {
// Readable by the owner only: the file holds the TLS key pass phrase.
constexpr mode_t kFileMode = 0600;

std::string afterLastDot(const std::string& key) {
    const size_t dot = key.rfind('.');
    return dot == std::string::npos ? key : key.substr(dot + 1);
}

std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t dot = key.find('.', start);
        names.push_back(key.substr(start, dot - start));
        if (dot == std::string::npos) return names;
        start = dot + 1;
    }
}

TiXmlElement defaultDatabases() {
    TiXmlElement databases("databases");
    for (const char* name : {DatabaseNames::kServer, DatabaseNames::kIndex}) {
        TiXmlElement database("database");
        addTextChild(database, "name", name);
        addTextChild(database, "path", std::string("db/") + name + ".db");
        addTextChild(database, "synchronous", "false");
        databases.InsertEndChild(database);
    }
    return databases;
}

TiXmlElement defaultRequestHandlers() {
    TiXmlElement handlers("requestHandlers");
    const std::pair<const char*, const char*> entries[] = {{"JsHandler", ".zuna$"}, {"ShareHandler", "^/share/"}};
    for (const auto& entry : entries) {
        TiXmlElement handler("requestHandler");
        addTextChild(handler, "handler", entry.first);
        addTextChild(handler, "urlPattern", entry.second);
        handlers.InsertEndChild(handler);
    }
    return handlers;
}

TiXmlElement defaultMappings() {
    TiXmlElement mappings("mappings");
    TiXmlElement mapping("mapping");
    addTextChild(mapping, "filePattern", ".mp3$");
    addTextChild(mapping, "metadataReader", "TagLibReader");
    mappings.InsertEndChild(mapping);
    return mappings;
}
// The entries a first start writes for a list setting.
TiXmlElement defaultList(const std::string& key) {
    if (key == Settings::kDatabases.key) return defaultDatabases();
    if (key == Settings::kRequestHandlers.key) return defaultRequestHandlers();
    if (key == Settings::kMappings.key) return defaultMappings();
    return TiXmlElement(afterLastDot(key).c_str());
}
}  // namespace

ConfigManager::ConfigManager() { addListener(&logSettings_); }
ConfigManager::~ConfigManager() { removeListener(&logSettings_); }

void ConfigManager::setFileName(const std::string& fileName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fileName_ = fileName;
}

TiXmlElement* ConfigManager::root() {
    TiXmlElement* element = document_.FirstChildElement("server");
    if (!element) element = document_.InsertEndChild(TiXmlElement("server"))->ToElement();
    return element;
}

TiXmlElement* ConfigManager::find(const std::string& key, bool create) {
    TiXmlElement* element = document_.FirstChildElement("server");
    if (!element) {
        if (!create) return nullptr;
        element = root();
    }
    for (const std::string& name : splitKey(key)) {
        TiXmlElement* child = element->FirstChildElement(name.c_str());
        if (!child) {
            if (!create) return nullptr;
            child = element->InsertEndChild(TiXmlElement(name.c_str()))->ToElement();
        }
        element = child;
    }
    return element;
}

int ConfigManager::load() {
    LOG_DEBUG("ConfigManager", "Loading");
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        document_.Clear();
        document_.LoadFile(fileName_.c_str());  // a missing or broken file leaves what could be read
        root();
        applyDefaults();
    }
    listeners_.notify(&ConfigListener::configLoaded);
    return 0;
}

int ConfigManager::save() {
    LOG_DEBUG("ConfigManager", "Saving");
    bool saved;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        saved = saveXmlDocument(document_, fileName_, kFileMode);
    }
    listeners_.notify(&ConfigListener::configSaved);
    return saved ? 0 : 1;
}

void ConfigManager::restoreDefaults() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    root()->Clear();
    applyDefaults();
}

void ConfigManager::applyDefaults() {
    for (const Settings::Any& setting : Settings::kWrittenAtStart) {
        if (const auto* list = std::get_if<ListSetting>(&setting)) {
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

std::string ConfigManager::getString(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    TiXmlElement* element = find(key, false);
    if (!element || !element->FirstChild()) return std::string();
    const char* value = element->FirstChild()->Value();
    return value ? value : "";
}

int ConfigManager::getInt(const std::string& key) { return parseInt(getString(key)); }

bool ConfigManager::getBool(const std::string& key) { return isTrueText(getString(key)); }

TiXmlElement ConfigManager::getElement(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return *find(key, true);
}

bool ConfigManager::has(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return find(key, false) != nullptr;
}

void ConfigManager::setString(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    TiXmlElement* element = find(key, true);
    element->Clear();
    element->InsertEndChild(TiXmlText(value));
}

void ConfigManager::setInt(const std::string& key, int value) { setString(key, toString(value)); }

void ConfigManager::setBool(const std::string& key, bool value) { setString(key, toBoolText(value)); }

void ConfigManager::setElement(const std::string& key, const TiXmlElement& element) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    TiXmlElement* existing = find(key, true);
    existing->Parent()->ReplaceChild(existing, element);
}

void ConfigManager::setDefault(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
