#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// The control calls of UPnP services: reading a SOAP request within bounds, writing the answer or
// the fault.
namespace Soap {

// Larger bodies, deeper nesting or more arguments are refused before the XML is read.
constexpr size_t kMaxBody = 64 * 1024;
constexpr int kMaxDepth = 12;
constexpr size_t kMaxArguments = 32;

struct Call {
    std::string action;       // "Browse"
    std::string serviceType;  // the namespace of the action element
    std::map<std::string, std::string> arguments;
    std::string argument(const std::string& name) const;
};

// False with `error` set when the body is no SOAP call within the bounds. Document type
// declarations (and with them entity definitions) are refused outright.
bool parse(const std::string& body, Call& call, std::string& error);

using Arguments = std::vector<std::pair<std::string, std::string>>;
// The answer to `action`; argument values are escaped here.
std::string answer(const std::string& serviceType, const std::string& action, const Arguments& out);
// The body of a fault (sent with status 500).
std::string fault(int code, const std::string& description);

// Text for XML content and attribute values.
std::string escape(const std::string& text);

}  // namespace Soap
