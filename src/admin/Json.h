#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Answers of the administration requests are JSON texts built here. Texts are bytes (UTF-8 as
// stored); only the quote, the backslash and control characters are escaped.
std::string jsonString(const std::string& text);

class JsonObject {
public:
    JsonObject& text(const char* key, const std::string& value) { return raw(key, jsonString(value)); }
    JsonObject& number(const char* key, int64_t value) { return raw(key, std::to_string(value)); }
    JsonObject& boolean(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
    // `value` is JSON already (an object, an array, null).
    JsonObject& raw(const char* key, const std::string& value);
    std::string str() const { return "{" + body_ + "}"; }

private:
    std::string body_;
};

// `items` are JSON already.
std::string jsonArray(const std::vector<std::string>& items);
