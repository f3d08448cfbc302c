#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigListener.h"
#include "config/LogSettings.h"
#include "config/XmlFile.h"
#include "core/ListenerList.h"
#include "core/PersistentManager.h"
#include "core/Singleton.h"

// The server settings of conf/server.xml, read and written by dotted keys such as
// "httpServer.connector.serverPort" (each name picks the first child element of that name).
// Every operation takes the configuration mutex; observers hear of loads and saves, not of sets.
class ConfigManager : public Singleton<ConfigManager>, public PersistentManager {
public:
    static constexpr const char* kFileName = "conf/server.xml";

    ConfigManager();
    ~ConfigManager() override;

    // Always 0: a missing or broken file leaves the defaults (and whatever could be read).
    int load() override;
    // 0, or 1 when the file could not be written completely.
    int save() override;
    // Drops every setting below the root and applies the defaults; writes nothing, notifies nobody.
    void restoreDefaults();

    std::string getString(const std::string& key);
    int getInt(const std::string& key);
    bool getBool(const std::string& key);
    // A detached copy of the key's element (created empty when missing), for the list keys.
    XmlElement getElement(const std::string& key);
    bool has(const std::string& key);

    void setString(const std::string& key, const std::string& value);
    void setInt(const std::string& key, int value);
    void setBool(const std::string& key, bool value);
    void setElement(const std::string& key, const XmlElement& element);

    // The matching set, only when the key does not exist yet.
    void setDefault(const std::string& key, const std::string& value);
    void setDefault(const std::string& key, const char* value) { setDefault(key, std::string(value)); }
    void setDefault(const std::string& key, int value);
    void setDefault(const std::string& key, bool value);

    void addListener(ConfigListener* listener) { listeners_.addListener(listener); }
    void removeListener(ConfigListener* listener) { listeners_.removeListener(listener); }

    // Tests point the manager at another file.
    void setFileName(const std::string& fileName);

private:
    void applyDefaults();
    // Settings that still have exactly the default of an earlier version get the current one; the
    // keys changed.
    // `handlersMarked`: the file had the handler list's mark before the defaults were applied.
    std::vector<std::string> updateFormerDefaults(bool handlersMarked);

    ListenerList<ConfigListener> listeners_;
    LogSettings logSettings_{*this};  // the first listener
    std::recursive_mutex mutex_;
    // Guarded by mutex_:
    XmlDocument document_;
    std::string fileName_ = kFileName;
};
