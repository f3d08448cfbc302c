#pragma once

#include <sys/types.h>

#include <string>

class TiXmlDocument;
class TiXmlElement;

// The value of the first child node of `parent`'s first child element named `name`; "" when either
// is missing.
std::string childText(const TiXmlElement& parent, const char* name);

// Appends <name>text</name> to `parent`; an empty text gives an empty element.
void addTextChild(TiXmlElement& parent, const char* name, const std::string& text);

// Writes `document` to `path` so that a crash or a full disk never leaves a cut file: the text goes
// to a temporary file in the same folder, is flushed to disk and checked, then renamed over `path`.
// `mode` sets the permissions of the new file. Prepends the declaration version "1.0", encoding
// "iso-8859-1", standalone "yes" unless the first node already is a declaration. False on failure.
bool saveXmlDocument(TiXmlDocument& document, const std::string& path, mode_t mode);

enum class XmlLoadResult { kMissing, kLoaded, kSetAside };

// Loads `path` into `document`. A file that exists but cannot be parsed is renamed aside to
// path + ".unreadable-YYYYMMDD-HHMMSS" (with a warning of `category` naming both files) and the
// document is left empty, so that the next save cannot overwrite the only copy of its data.
XmlLoadResult loadXmlDocumentOrSetAside(TiXmlDocument& document, const std::string& path,
                                        const std::string& category);
