#pragma once

// The product name and version: --version, the window, the About dialog and the log show them,
// and scripts/package.sh reads the package version from here.
namespace Version {
constexpr const char* kProduct = "Zunacast";
constexpr const char* kNumber = "3.1.0";
// Empty for a final release.
constexpr const char* kMilestone = "b1";
}  // namespace Version
