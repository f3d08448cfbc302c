#pragma once

#include <QString>
#include <string>

// Server text is bytes: UTF-8 where it came from the file system or a browser, ISO-8859-1 in older
// files. Shows UTF-8 when the bytes are valid UTF-8, else one character per byte.
inline QString displayText(const std::string& bytes) {
    const QString utf8 = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (!utf8.contains(QChar::ReplacementCharacter)) return utf8;
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
