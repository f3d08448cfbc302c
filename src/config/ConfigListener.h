#pragma once

#include "core/Event.h"

// Observer of the configuration: configSaved after every save, configLoaded after every load.
class ConfigListener {
public:
    virtual ~ConfigListener() = default;
    virtual void configSaved(const Event&) {}
    virtual void configLoaded(const Event&) = 0;
};
