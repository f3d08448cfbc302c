#pragma once

// The texts a page's failures leave in its response. Included by the library's sources only.
#include <string>

class HttpServerResponse;
struct JSContext;

namespace scripterror {

// What a page whose directives fail to translate writes instead of its output.
constexpr const char* kParsingError = "Execution error on script parsing. Check for invalid directives.";

// Writes "Script Error in <file> at line <n>: '<message>'", its markup escaped (the message may
// carry request values) and its length capped. Nothing without a response.
void write(HttpServerResponse* response, const std::string& fileName, unsigned line, const std::string& message);

// Reports what ended an evaluation and clears it: the pending exception, or, with none pending, the
// time-out at `timeoutLine` when `timedOut`, else a termination.
void reportFailure(JSContext* cx, HttpServerResponse* response, const std::string& fileName, bool timedOut,
                   unsigned timeoutLine);

}  // namespace scripterror
