/*
 * Formats the error text that a failed page writes into its response. reportFailure decides what
 * to report. A pending exception becomes an error report with its message, file and line. With
 * nothing pending, it reports a time-out or a termination. Each case goes through write, which
 * formats the text, caps its length and escapes its markup.
 */
#include "script/ScriptError.h"

#include "core/Utilities.h"
#include "http/HttpServerResponse.h"
#include "script/JsHost.h"

namespace scripterror {

namespace {

// The cap applies before escaping, so the written text can be longer: 1023 "<" characters become
// 4092 bytes.
constexpr size_t kMaxErrorText = 1023;

// UTF-8 from the engine back to bytes: each character's low 8 bits, as every script string.
std::string utf8ToBytes(const char* text) {
    std::string bytes;
    if (!text) return bytes;
    const std::u16string wide = utf8ToWide(text);
    bytes.reserve(wide.size());
    // Example: U+00E9 becomes byte 0xE9, while a character beyond Latin-1, such as U+20AC, keeps
    // only 0xAC.
    for (const char16_t c : wide) bytes += static_cast<char>(c & 0xff);
    return bytes;
}

std::string escapeMarkup(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

void write(HttpServerResponse* response, const std::string& fileName, unsigned line, const std::string& message) {
    if (!response) return;
    std::string text = formatString("Script Error in %s at line %u: '%s'", fileName.c_str(), line, message.c_str());
    if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
    response->write(escapeMarkup(text));
}

void reportFailure(JSContext* cx, HttpServerResponse* response, const std::string& fileName, bool timedOut,
                   unsigned timeoutLine) {
    // With no exception pending, the interrupt callback ended the script; timedOut tells a
    // watchdog time-out from any other termination.
    if (!JS_IsExceptionPending(cx)) {
        if (timedOut)
            write(response, fileName, timeoutLine, "Script timed out");
        else
            write(response, fileName, 0, "Script was terminated");
        return;
    }
    JS::ExceptionStack exception(cx);
    if (!JS::StealPendingExceptionStack(cx, &exception)) {
        JS_ClearPendingException(cx);
        write(response, fileName, 0, "Unknown error");
        return;
    }
    JS::ErrorReportBuilder builder(cx);
    // WithSideEffects lets the builder convert the thrown value to a string, which may run script
    // code.
    if (!builder.init(cx, exception, JS::ErrorReportBuilder::WithSideEffects)) {
        JS_ClearPendingException(cx);
        write(response, fileName, 0, "Unknown error");
        return;
    }
    const JSErrorReport* report = builder.report();
    // The thrown value's string form is preferred, with the report's own message as the fallback;
    // a null message becomes an empty text.
    const char* message = builder.toStringResult() ? builder.toStringResult().c_str() : nullptr;
    if (!message && report) message = report->message().c_str();
    // The report's file name wins, and the page's name is used only when the report carries none.
    const std::string reportedFile = report && report->filename ? report->filename : fileName;
    write(response, reportedFile, report ? report->lineno : 0, utf8ToBytes(message));
    // Cleared last, so nothing raised while building the report stays pending on the context.
    JS_ClearPendingException(cx);
}

}  // namespace scripterror
