/*
 * Checks that loading the server configuration hands the logManager path and debug settings to the
 * log manager; both singletons exist before load runs and are destroyed in reverse order of
 * creation.
 */
#include "config/LogSettings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "support/TempDir.h"

TEST(LogManagerConfig, ReadsPathAndDebugWhenTheConfigurationLoads) {
    TempHome home;
    writeFile("conf/server.xml", "<server><logManager><path>logs/x.log</path><debug>TRUE</debug></logManager></server>");
    ConfigManager::createInstance();
    LogManager::createInstance();
    ConfigManager::instance()->load();
    EXPECT_FALSE(LogManager::instance()->isDebug());  // only the exact text "true" counts
    LOG_INFO("Core", "hello");
    const std::string text = readFile("logs/x.log");
    // One newline shows the info line reached the configured file, so the path setting took effect
    // even though debug stayed off.
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
    LogManager::destroyInstance();
    ConfigManager::destroyInstance();
}
