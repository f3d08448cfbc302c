/*
 * Formats and parses the numbers shown in dialog fields.
 */
#include "desktop/Format.h"

#include <limits>

QString formatSize(int64_t bytes) {
    constexpr double kKilo = 1024.0;
    const double value = static_cast<double>(bytes);
    // The comparisons are strict, so exactly 1024 bytes prints as "1024.00 B".
    if (value > kKilo * kKilo * kKilo) return QString::asprintf("%.2f GB", value / (kKilo * kKilo * kKilo));
    if (value > kKilo * kKilo) return QString::asprintf("%.2f MB", value / (kKilo * kKilo));
    if (value > kKilo) return QString::asprintf("%.2f KB", value / kKilo);
    return QString::asprintf("%.2f B", value);
}

int64_t parseNumber(const QString& text) {
    bool ok = false;
    // toLongLong fails on overflow as well as on non-digits, so "99999999999999999999" gives 0.
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    return ok ? value : 0;
}

int32_t toInt32(int64_t value) {
    // Clamping replaces wraparound: 5,000,000,000 becomes 2147483647.
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}
