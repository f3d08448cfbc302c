#pragma once

#include <QString>
#include <cstdint>

// Sizes for people: above 1024^3 bytes in GB, above 1024^2 in MB, above 1024 in KB, else in bytes,
// two decimals ("1024.00 B" for exactly 1024 bytes).
QString formatSize(int64_t bytes);

// A number typed into a field: decimal digits with an optional sign, in 64 bits; anything else
// (empty, letters, too long) gives 0.
int64_t parseNumber(const QString& text);

// The number clamped into the 32-bit range of a record field.
int32_t toInt32(int64_t value);
