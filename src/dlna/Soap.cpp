/*
 * Reads UPnP control requests and writes their replies. parse first bounds the body size.
 * checkShape then scans the raw text for declarations and nesting depth before the XML reader sees
 * it. parse then walks Envelope, Body and the first action element, taking the service type from a
 * namespace declaration and each child as an argument. answer and fault wrap their content in one
 * shared envelope, passing text through escape.
 */
#include "dlna/Soap.h"

#include <strings.h>

#include <optional>

#include "config/XmlFile.h"

namespace Soap {
namespace {

// Drops a namespace prefix: "s:Body" gives "Body", and a name without a colon is returned whole.
std::string localName(const std::string& name) {
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Refuses markup the reader need not see: declarations of document types or entities, and
// nesting deeper than any call has.
bool checkShape(const std::string& body, std::string& error) {
    int depth = 0;
    for (size_t at = body.find('<'); at != std::string::npos; at = body.find('<', at + 1)) {
        if (at + 1 >= body.size()) break;
        const char next = body[at + 1];
        if (next == '!') {
            // Comments and CDATA sections are skipped to their end, so a '<' inside them is not
            // counted as a tag. An unclosed one stops the scan and leaves the rest to the reader.
            if (body.compare(at, 4, "<!--") == 0) {
                const size_t end = body.find("-->", at + 4);
                if (end == std::string::npos) break;
                at = end;
                continue;
            }
            if (body.compare(at, 9, "<![CDATA[") == 0) {
                const size_t end = body.find("]]>", at + 9);
                if (end == std::string::npos) break;
                at = end;
                continue;
            }
            // Any other "<!" form, such as <!DOCTYPE or <!ENTITY, is refused.
            error = "declarations are not accepted";
            return false;
        }
        if (next == '?') continue;
        // Closing tags lower the depth, while processing instructions leave it unchanged.
        if (next == '/') {
            --depth;
            continue;
        }
        const size_t end = body.find('>', at);
        if (end == std::string::npos) break;  // cut short: the reader refuses it
        if (body[end - 1] == '/') continue;   // an empty element
        // For example, Envelope, Body, an action and an argument nest four deep, well within
        // kMaxDepth.
        if (++depth > kMaxDepth) {
            error = "nested too deep";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string Call::argument(const std::string& name) const {
    const auto found = arguments.find(name);
    return found == arguments.end() ? std::string() : found->second;
}

bool parse(const std::string& body, Call& call, std::string& error) {
    if (body.empty()) {
        error = "no body";
        return false;
    }
    if (body.size() > kMaxBody) {
        error = "body too large";
        return false;
    }
    if (!checkShape(body, error)) return false;
    const XmlElement envelope = XmlElement::parse(body);
    if (localName(envelope.name()) != "Envelope") {
        error = "no envelope";
        return false;
    }
    std::optional<XmlElement> soapBody;
    for (const XmlElement& child : envelope.children()) {
        if (localName(child.name()) == "Body") {
            soapBody = child;
            break;
        }
    }
    if (!soapBody) {
        error = "no body element";
        return false;
    }
    const std::vector<XmlElement> actions = soapBody->children();
    if (actions.empty()) {
        error = "no action";
        return false;
    }
    const XmlElement& action = actions.front();
    call.action = localName(action.name());
    const size_t colon = action.name().find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : action.name().substr(0, colon);
    // The attribute read follows the prefix: "u:Browse" reads xmlns:u, and an unprefixed action
    // reads xmlns. If neither is on the action, serviceType stays empty until the loop below.
    call.serviceType = action.attribute(prefix.empty() ? "xmlns" : ("xmlns:" + prefix).c_str()).value_or(std::string());
    if (call.serviceType.empty()) {
        // The namespace may be declared further out.
        for (const XmlElement* holder : {static_cast<const XmlElement*>(&*soapBody), &envelope}) {
            if (auto value = holder->attribute(prefix.empty() ? "xmlns" : ("xmlns:" + prefix).c_str())) {
                call.serviceType = *value;
                break;
            }
        }
    }
    const std::vector<XmlElement> arguments = action.children();
    if (arguments.size() > kMaxArguments) {
        error = "too many arguments";
        return false;
    }
    for (const XmlElement& argument : arguments) {
        // An argument holds text only; the first text node is its value.
        call.arguments[localName(argument.name())] = argument.children().empty() ? argument.text() : std::string();
    }
    return true;
}

std::string escape(const std::string& text) {
    std::string result;
    // Reserves about one eighth extra for entities; longer output simply grows the string.
    result.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&apos;"; break;
            // Any other control byte becomes a space, so "a\x01b" becomes "a b". Bytes 0x80 and
            // above pass unchanged, because the unsigned comparison excludes them, which leaves
            // UTF-8 intact.
            default:
                // Control characters other than tab and line breaks are not allowed in XML 1.0.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    result += ' ';
                else
                    result += c;
        }
    }
    return result;
}

static const char* const kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
static const char* const kEnvelopeEnd = "</s:Body></s:Envelope>";

std::string answer(const std::string& serviceType, const std::string& action, const Arguments& out) {
    size_t size = 256;
    // Per argument, the estimate covers the opening and closing names, the value plus a quarter
    // for escaping, and the brackets; 256 covers the fixed envelope.
    for (const auto& [name, value] : out) size += 2 * name.size() + value.size() + value.size() / 4 + 8;
    std::string text;
    text.reserve(size);
    text += kEnvelopeStart;
    // serviceType is escaped because it sits inside an attribute value; the action and argument
    // names are written as given.
    text += "<u:" + action + "Response xmlns:u=\"" + escape(serviceType) + "\">";
    for (const auto& [name, value] : out) {
        text += '<';
        text += name;
        text += '>';
        text += escape(value);
        text += "</";
        text += name;
        text += '>';
    }
    text += "</u:" + action + "Response>";
    text += kEnvelopeEnd;
    return text;
}

std::string fault(int code, const std::string& description) {
    // Every fault reports s:Client with a UPnPError detail; for example, fault(402, "Invalid
    // Args") puts 402 in errorCode.
    return std::string(kEnvelopeStart) +
           "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + escape(description) +
           "</errorDescription></UPnPError></detail></s:Fault>" + kEnvelopeEnd;
}

}  // namespace Soap
