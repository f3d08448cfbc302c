#pragma once

// The names of the server's two databases: the default database list of the configuration holds
// them, and every borrower of a connection asks for one of them (names compare exactly).
namespace DatabaseNames {
// Users, groups, shares, sessions and download statistics.
inline constexpr const char* kServer = "server";
// The media index: one row per file and folder of every share.
inline constexpr const char* kIndex = "index";
}  // namespace DatabaseNames
