#include "config/ConfigManager.h"

#include <vector>

#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "core/Utilities.h"

namespace {
// Readable by the owner only: the file holds the TLS key pass phrase.
constexpr mode_t kFileMode = 0600;

constexpr const char* kDefaultFilePattern = ".gif$|.jpeg$|.jpg$|.mp3$|.nfo$|.txt$";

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
    for (const char* name : {"server", "index"}) {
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
    if (LogManager* log = LogManager::instance(); log && log->isDebug()) log->debug("ConfigManager", "Loading");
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
    if (LogManager* log = LogManager::instance(); log && log->isDebug()) log->debug("ConfigManager", "Saving");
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
    if (!has("databaseManager.databases")) setElement("databaseManager.databases", defaultDatabases());

    setDefault("httpServer.connector.bufferSize", 2048);
    setDefault("httpServer.connector.clientTimeout", 45000);
    setDefault("httpServer.connector.maxClients", 150);
    setDefault("httpServer.connector.maxHeaderSize", 4096);
    setDefault("httpServer.connector.maxPostSize", 2097152);
    setDefault("httpServer.connector.maxWorkers", 20);
    setDefault("httpServer.connector.serverAddress", "0.0.0.0");
    setDefault("httpServer.connector.serverHost", "");
    setDefault("httpServer.connector.serverPort", 8081);
    setDefault("httpServer.connector.sslCertificateFile", "");
    setDefault("httpServer.connector.sslCertificateKeyFile", "");
    setDefault("httpServer.connector.sslCertificateKeyPassword", "");
    setDefault("httpServer.connector.sslEnabled", false);

    setDefault("httpServer.sessionManager.maxSessions", 10);
    setDefault("httpServer.sessionManager.sessionTimeout", 45000);

    if (!has("httpServer.requestHandlers")) setElement("httpServer.requestHandlers", defaultRequestHandlers());

    setDefault("indexer.filePattern", kDefaultFilePattern);
    setDefault("indexer.includeHidden", false);

    if (!has("indexer.mappings")) setElement("indexer.mappings", defaultMappings());

    setDefault("logManager.path", "logs/server-%y%m%d.log");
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
