#pragma once

#include <optional>

// Whether the desktop offers a system tray. Without one there is no tray icon, and the window is
// never hidden, since nothing could bring it back.
namespace SystemTray {
bool isAvailable();
// Tests stand in for a tray (true) or its absence (false); nullopt asks the desktop again.
void setAvailableForTesting(std::optional<bool> available);
}  // namespace SystemTray
