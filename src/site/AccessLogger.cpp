#include "site/AccessLogger.h"

#include <cstdio>

#include "core/Utilities.h"

std::string AccessLogger::escapeControls(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            escaped += formatString("%%%02X", byte);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string AccessLogger::formatLine(const AccessLogEntry& entry, int64_t time) {
    std::string line = formatTime(localTime(time), "%Y-%m-%d %H:%M:%S");
    line += ' ';
    line += entry.remoteAddress;
    line += ' ';
    line += entry.userGuid.empty() ? "-" : entry.userGuid;
    line += ' ';
    line += entry.method;
    line += ' ';
    line += escapeControls(entry.uri);
    line += ' ';
    line += entry.queryString.empty() ? "-" : escapeControls(entry.queryString);
    line += ' ';
    line += toString(entry.status);
    line += "\r\n";
    return line;
}

void AccessLogger::log(const AccessLogEntry& entry) {
    const int64_t time = now();
    const std::string line = formatLine(entry, time);
    const std::string fileName = formatTime(localTime(time), pattern_.c_str());

    std::lock_guard<std::mutex> lock(mutex_);
    FILE* file = std::fopen(fileName.c_str(), "ab");
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}
