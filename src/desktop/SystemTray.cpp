/*
 * Reports whether a system tray exists, asking Qt unless a test has set an override.
 */
#include "desktop/SystemTray.h"

#include <QSystemTrayIcon>

namespace {
std::optional<bool> override_;  // window thread only
}

namespace SystemTray {
bool isAvailable() { return override_ ? *override_ : QSystemTrayIcon::isSystemTrayAvailable(); }

void setAvailableForTesting(std::optional<bool> available) { override_ = available; }
}  // namespace SystemTray
