#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

// The XML of every file of the server, and the one place that knows the XML library.

// One element with its attributes and content, held by value: copies are deep and independent.
class XmlElement {
public:
    explicit XmlElement(const std::string& name);
    XmlElement(const XmlElement& other);
    XmlElement& operator=(const XmlElement& other);
    XmlElement(XmlElement&& other) noexcept;
    XmlElement& operator=(XmlElement&& other) noexcept;
    ~XmlElement();

    // The first element of `text`; an element without a name when the text holds none.
    static XmlElement parse(const std::string& text);
    // The element as compact text, without line breaks or indentation.
    std::string print() const;

    std::string name() const;
    // The value of the first child node, "" when there is none: the text of <a>text</a>, and the
    // name of the first child of an element that holds elements.
    std::string text() const;
    // text() of the first child element named `name`; "" when there is none.
    std::string childText(const char* name) const;
    // Like childText, but false (and `text` untouched) when the child or its first node is missing.
    bool findChildText(const char* name, std::string& text) const;
    bool hasChild(const char* name) const;
    // A copy of the first child element named `name`.
    std::optional<XmlElement> child(const char* name) const;
    // Copies of the child elements named `name` (of any name when null), in document order.
    std::vector<XmlElement> children(const char* name = nullptr) const;
    std::optional<std::string> attribute(const char* name) const;

    void setAttribute(const char* name, const std::string& value);
    // Replaces the content with one text node (also when `text` is empty).
    void setText(const std::string& text);
    // Appends <name>text</name>; an empty text gives an empty element.
    void addTextChild(const char* name, const std::string& text);
    void addChild(const XmlElement& child);

private:
    friend class XmlDocument;
    explicit XmlElement(std::unique_ptr<TiXmlElement> element);

    std::unique_ptr<TiXmlElement> element_;
};

enum class XmlLoadResult { kMissing, kLoaded, kSetAside };

// The temporary file XmlDocument::save writes before renaming it over `path`: path + ".tmp-" + pid.
std::string temporaryPathOf(const std::string& path, long pid);
// Removes what saves of `path` left behind when their process died half-way (a kill or a crash
// during a save): the files named temporaryPathOf(path, pid) whose pid is no running process. Each
// removal is logged as info of `category`. Returns how many were removed.
int removeLeftoverTemporaries(const std::string& path, const std::string& category);

// A whole file: its top-level nodes (comments and unknown elements included, so that a rewrite
// keeps them) and the elements reached by a path of names.
class XmlDocument {
public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    void clear();
    // False when the file is missing or cannot be parsed; a broken file leaves what could be read.
    bool loadFile(const std::string& path);
    // Why the last load failed.
    std::string errorText() const;
    // Loads `path`. A file that exists but cannot be parsed is renamed aside to
    // path + ".unreadable-YYYYMMDD-HHMMSS" (with a warning of `category` naming both files) and the
    // document is left empty, so that the next save cannot overwrite the only copy of its data.
    XmlLoadResult loadOrSetAside(const std::string& path, const std::string& category);
    // Loads `path`, keeping what the library read of a file it cannot parse. Such a file is first
    // copied to path + ".unreadable-YYYYMMDD-HHMMSS", whose name goes to `aside`, so that a save of
    // what could be read never destroys the only copy of the rest. False unless the file was read
    // whole; `aside` is empty when the file is missing or was read whole, or when the copy failed.
    bool loadKeepingACopy(const std::string& path, std::string& aside);
    // Writes the document to `path` so that a crash or a full disk never leaves a cut file: the
    // text goes to a temporary file in the same folder, is flushed to disk and checked, then renamed
    // over `path`. `mode` sets the permissions of the new file. Prepends the declaration version
    // "1.0", encoding "iso-8859-1", standalone "yes" unless the first node already is a declaration
    // (one without a version or an encoding, or whose values are not plain names, is replaced by it).
    // False on failure.
    bool save(const std::string& path, mode_t mode);

    // A copy of the first top-level element named `name`.
    std::optional<XmlElement> topLevel(const char* name) const;
    // The `item` children (of any name when null) of the first top-level element named `list`;
    // empty when there is none.
    std::vector<XmlElement> list(const char* list, const char* item) const;
    // Replaces the first top-level element of the element's name, or appends the element.
    void setTopLevel(const XmlElement& element);

    // Paths: each name picks the first child element of that name, from the top level down.
    bool has(const std::vector<std::string>& path) const;
    // XmlElement::text() of the element at `path`; "" when it is missing.
    std::string text(const std::vector<std::string>& path) const;
    // The setters create the elements of the path that are missing.
    void setText(const std::vector<std::string>& path, const std::string& text);
    // A copy of the element at `path`.
    XmlElement element(const std::vector<std::string>& path);
    // Puts `element` (with its own name) in the place of the element at `path`.
    void setElement(const std::vector<std::string>& path, const XmlElement& element);
    // Removes everything inside the element at `path`.
    void clearContent(const std::vector<std::string>& path);

private:
    TiXmlElement* find(const std::vector<std::string>& path, bool create) const;

    std::unique_ptr<TiXmlDocument> document_;
};
