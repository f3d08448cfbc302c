#include "config/LogSettings.h"

#include "config/ConfigManager.h"
#include "core/LogManager.h"

void LogSettings::configLoaded(const Event&) {
    LogManager* log = LogManager::instance();
    if (!log) return;
    log->setDebug(config_.getBool("logManager.debug"));
    log->setPath(config_.getString("logManager.path"));
}
