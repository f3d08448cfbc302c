#pragma once

#include <string>

// Identifiers: 36 lowercase characters of a version-1 (time-based) UUID.
using Guid = std::string;
Guid generateGuid();
