#pragma once

#include "config/ConfigListener.h"

class ConfigManager;

// Hands "logManager.path" and "logManager.debug" to the LogManager whenever the configuration
// loads, so that the log (in core, below config) needs to know nothing of the configuration. The
// configuration manager owns one and hears it first, before the observers that may log.
class LogSettings : public ConfigListener {
public:
    explicit LogSettings(ConfigManager& config) : config_(config) {}

    void configLoaded(const Event&) override;

private:
    ConfigManager& config_;
};
