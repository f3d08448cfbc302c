#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One element of an API answer, written as XML (attributes, child elements, text) or as JSON
// (the same names: attributes become fields, children objects, repeated children arrays, text
// "value"). Built once per answer, then written in the format the client asked for.
class Element {
public:
    explicit Element(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    Element& text(const char* key, const std::string& value);
    Element& number(const char* key, int64_t value);
    Element& real(const char* key, double value);
    Element& boolean(const char* key, bool value);
    // The element's own text (XML content; JSON "value").
    Element& content(const std::string& value);

    // A child that stands alone (a JSON object).
    Element& child(const std::string& name);
    // A child of a list: every child of that name is one JSON array, even when there is one.
    Element& item(const std::string& name);
    // A list of that name that shows in JSON even when empty.
    Element& list(const std::string& name);
    // A number that is a list entry of its own (JSON: [1, 2]; XML: <name>1</name>).
    Element& numberItem(const std::string& name, int64_t value);

    std::string xml() const;
    std::string json() const;

private:
    enum class Kind { kText, kNumber, kBoolean };
    struct Attribute {
        std::string key;
        Kind kind;
        std::string value;
    };

    void writeXml(std::string& out) const;
    void writeJson(std::string& out) const;

    std::string name_;
    std::vector<Attribute> attributes_;
    std::vector<std::unique_ptr<Element>> children_;
    std::vector<std::string> lists_;  // names of children written as arrays
    std::string content_;
    bool hasContent_ = false;
    bool scalar_ = false;  // a numberItem
};

// The whole answer: "subsonic-response" with status, version, type, server version and the
// OpenSubsonic flag, around the method's own element.
class Answer {
public:
    static constexpr const char* kApiVersion = "1.16.1";
    static constexpr const char* kNamespace = "http://subsonic.org/restapi";

    Answer();
    Element& root() { return root_; }

    // An error answer: code and message replace anything added before.
    void fail(int code, const std::string& message);
    bool failed() const { return failed_; }
    int errorCode() const { return code_; }

    // `format` "json", "jsonp" (with `callback`) or anything else for XML; fills the content type.
    std::string write(const std::string& format, const std::string& callback, std::string& contentType) const;

private:
    Element root_;
    bool failed_ = false;
    int code_ = 0;
};
