/*
 * After each load, passes the debug flag and log path to the LogManager, if one exists.
 */
#include "config/LogSettings.h"

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"

void LogSettings::configLoaded(const Event&) {
    LogManager* log = LogManager::instance();
    if (!log) return;
    log->setDebug(config_.getBool(Settings::kLogDebug.key));
    log->setPath(config_.getString(Settings::kLogPath.key));
}
