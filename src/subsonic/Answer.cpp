/*
 * Builds Subsonic API answers as a tree of Element objects and writes the tree as XML, JSON or
 * JSONP. Each element keeps its attributes, each marked as text, number or boolean, and may also
 * keep text content, the children it owns, and the names of children to be written as arrays.
 * writeXml and writeJson walk the same tree recursively. Answer owns one root element stamped with
 * status and version. fail rebuilds that root, so an error answer carries nothing that was added
 * before it.
 */
#include "subsonic/Answer.h"

#include <algorithm>
#include <cstdio>

#include "core/Version.h"
#include "library/LibraryJson.h"

namespace {

// XML 1.0 has no place for most control characters, not even escaped: they are left out.
void escapeXml(std::string& out, const std::string& text) {
    // The bytes are unsigned, so UTF-8 bytes of 0x80 and up pass the `c >= 0x20` test and are
    // copied unchanged.
    for (const unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // These three control characters are allowed in XML and are kept as they are.
            case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
            default:
                // Other bytes below 0x20 are dropped: a name holding byte 0x01 loses it.
                if (c >= 0x20) out += static_cast<char>(c);
        }
    }
}

// A JSONP callback names a function: anything else would run in the client's page.
bool plainCallback(const std::string& name) {
    // An empty name or one longer than 128 characters is refused, and write then answers with
    // plain JSON.
    if (name.empty() || name.size() > 128) return false;
    // Only letters, digits, '_', '$' and '.' pass, so "cb.done" passes while "cb()" or "a;b" does
    // not.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '.';
    });
}

}  // namespace

Element& Element::text(const char* key, const std::string& value) {
    attributes_.push_back({key, Kind::kText, value});
    return *this;
}

Element& Element::number(const char* key, int64_t value) {
    // A kNumber attribute is written unquoted in JSON and quoted like any attribute in XML.
    attributes_.push_back({key, Kind::kNumber, std::to_string(value)});
    return *this;
}

Element& Element::real(const char* key, double value) {
    char buffer[32];
    // "%.4g" keeps four significant digits: 3.14159 becomes "3.142" and 0.5 stays "0.5".
    std::snprintf(buffer, sizeof buffer, "%.4g", value);
    attributes_.push_back({key, Kind::kNumber, buffer});
    return *this;
}

Element& Element::boolean(const char* key, bool value) {
    // kBoolean keeps the words true and false, which JSON writes bare.
    attributes_.push_back({key, Kind::kBoolean, value ? "true" : "false"});
    return *this;
}

Element& Element::content(const std::string& value) {
    content_ = value;
    hasContent_ = true;
    return *this;
}

Element& Element::child(const std::string& name) {
    // Children are held through unique_ptr, so the returned reference stays valid when later
    // children grow the vector.
    children_.push_back(std::make_unique<Element>(name));
    return *children_.back();
}

Element& Element::item(const std::string& name) {
    // Marks the name as a list before adding the child, so JSON writes even one such child inside
    // brackets.
    list(name);
    return child(name);
}

Element& Element::list(const std::string& name) {
    // Each name is kept once however many items use it.
    if (std::find(lists_.begin(), lists_.end(), name) == lists_.end()) lists_.push_back(name);
    return *this;
}

Element& Element::numberItem(const std::string& name, int64_t value) {
    Element& entry = item(name);
    entry.content(std::to_string(value));
    // A scalar entry writes only its content in JSON, so numberItem("versions", 1) gives
    // "versions":[1]; in XML it is <versions>1</versions>.
    entry.scalar_ = true;
    return *this;
}

std::string Element::xml() const {
    std::string out;
    writeXml(out);
    return out;
}

std::string Element::json() const {
    std::string out;
    writeJson(out);
    return out;
}

void Element::writeXml(std::string& out) const {
    out += '<';
    out += name_;
    for (const Attribute& attribute : attributes_) {
        out += ' ';
        out += attribute.key;
        out += "=\"";
        escapeXml(out, attribute.value);
        out += '"';
    }
    // With no children and no content the element closes itself, so <song id="1"/> is written
    // rather than an empty pair.
    if (children_.empty() && !hasContent_) {
        out += "/>";
        return;
    }
    out += '>';
    if (hasContent_) escapeXml(out, content_);
    for (const auto& child : children_) child->writeXml(out);
    out += "</";
    out += name_;
    out += '>';
}

void Element::writeJson(std::string& out) const {
    // A numberItem's content is already a number in decimal form, so it is written without quotes
    // or braces.
    if (scalar_) {
        out += content_;
        return;
    }
    out += '{';
    bool first = true;
    auto key = [&](const std::string& name) {
        if (!first) out += ',';
        first = false;
        out += libraryjson::quoted(name);
        out += ':';
    };
    for (const Attribute& attribute : attributes_) {
        key(attribute.key);
        // Text values are quoted; numbers and booleans go in as their stored words.
        out += attribute.kind == Kind::kText ? libraryjson::quoted(attribute.value) : attribute.value;
    }
    // The element's own text appears in JSON as the field "value", next to its attributes.
    if (hasContent_) {
        key("value");
        out += libraryjson::quoted(content_);
    }
    // Children by name, in the order each name first appears; lists as arrays.
    std::vector<std::string> names;
    // Names of real children come first, then list names with no child, which appear as empty
    // arrays.
    for (const auto& child : children_) {
        if (std::find(names.begin(), names.end(), child->name_) == names.end()) names.push_back(child->name_);
    }
    for (const std::string& name : lists_) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (const std::string& name : names) {
        key(name);
        const bool isList = std::find(lists_.begin(), lists_.end(), name) != lists_.end();
        if (isList) out += '[';
        bool firstItem = true;
        for (const auto& child : children_) {
            if (child->name_ != name) continue;
            if (!firstItem) out += ',';
            firstItem = false;
            child->writeJson(out);
            // A name not marked as a list is one object: only its first child of that name is
            // written and later ones are left out.
            if (!isList) break;
        }
        if (isList) out += ']';
    }
    out += '}';
}

namespace {
void stamp(Element& root, const char* status) {
    // The fields every answer carries, ok or failed, in this order.
    root.text("status", status).text("version", Answer::kApiVersion).text("type", "zunacast");
    root.text("serverVersion", Version::kNumber).boolean("openSubsonic", true);
}
}  // namespace

Answer::Answer() : root_("subsonic-response") { stamp(root_, "ok"); }

void Answer::fail(int code, const std::string& message) {
    // A fresh root drops every attribute and child added so far; the stamp is then written again
    // with status "failed".
    root_ = Element("subsonic-response");
    stamp(root_, "failed");
    failed_ = true;
    code_ = code;
    root_.child("error").number("code", code).text("message", message);
}

std::string Answer::write(const std::string& format, const std::string& callback, std::string& contentType) const {
    if (format == "json" || format == "jsonp") {
        std::string body = "{\"subsonic-response\":" + root_.json() + "}";
        // A jsonp request whose callback fails the name check gets plain JSON with the JSON
        // content type.
        if (format == "jsonp" && plainCallback(callback)) {
            contentType = "application/javascript; charset=UTF-8";
            return callback + "(" + body + ");";
        }
        contentType = "application/json; charset=UTF-8";
        return body;
    }
    contentType = "text/xml; charset=UTF-8";
    std::string xml = root_.xml();
    // The namespace goes on the root element only.
    xml.insert(std::string("<subsonic-response").size(), std::string(" xmlns=\"") + kNamespace + "\"");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xml;
}
