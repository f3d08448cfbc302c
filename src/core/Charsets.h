#pragma once

#include <string>

// ISO-8859-1 widening and narrowing: one byte per code unit; code units above 255 become zero bytes.
std::u16string narrowToWide(const std::string& text);
std::string wideToNarrow(const std::u16string& text);

// UTF-8 to UTF-16, taking bytes that are not valid UTF-8 as ISO-8859-1.
std::u16string utf8ToWide(const std::string& text);
// wideToNarrow(utf8ToWide(text)) in one pass, without the UTF-16 text in between.
std::string utf8ToNarrow(const std::string& text);
std::string wideToUtf8(const std::u16string& text);
