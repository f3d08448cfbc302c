#include "script/PageTranslator.h"

#include <map>

#include "core/Text.h"
#include "http/HttpServerRequest.h"
#include "script/PageFile.h"

namespace {

enum class Mode { kLiteral, kCode, kDirective };

// Appends the pending literal text as one write statement on one line; `withBreaks` then repeats
// the text's line feeds so that the code after it keeps its line number.
void flushLiteral(std::string& literal, int& lineFeeds, std::string& output, bool withBreaks) {
    if (literal.empty()) return;
    output += "response.write(\"";
    for (const char c : literal) {
        switch (c) {
            case '\\': output += "\\\\"; break;
            case '"': output += "\\\""; break;
            case '\r': output += "\\r"; break;
            case '\n': output += "\\n"; break;
            default: output += c;
        }
    }
    output += "\");";
    if (withBreaks)
        for (int i = 0; i < lineFeeds; ++i) output += "\r\n";
    literal.clear();
    lineFeeds = 0;
}

bool hasDotDotSegment(const std::string& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace

bool PageTranslator::resolveSitePath(const HttpServerRequest* request, const std::string& path,
                                     std::string& filePath) {
    if (!request || !request->getSite()) return false;
    if (path.empty() || path.find('\\') != std::string::npos || hasDotDotSegment(path)) return false;
    std::string sitePath = path;
    if (path[0] != '/') {
        const std::string requestPath = request->getSitePath();
        const size_t slash = requestPath.rfind('/');
        sitePath = (slash == std::string::npos ? std::string() : requestPath.substr(0, slash)) + "/" + path;
    }
    filePath = request->getFilePath(sitePath);
    return !filePath.empty();
}

bool PageTranslator::translate(const std::string& page, std::string& output) {
    tooDeep_ = false;
    return translate(page, output, 0);
}

bool PageTranslator::translate(const std::string& page, std::string& output, int depth) {
    Mode mode = Mode::kLiteral;
    std::string literal;
    int lineFeeds = 0;
    std::string directive;
    const size_t size = page.size();
    size_t i = 0;
    while (i < size) {
        const char c = page[i];
        if (mode == Mode::kLiteral) {
            if (c == '<' && i + 1 < size && page[i + 1] == '?') {
                flushLiteral(literal, lineFeeds, output, true);
                if (i + 2 < size && page[i + 2] == '@') {
                    mode = Mode::kDirective;
                    directive.clear();
                    i += 3;
                } else {
                    mode = Mode::kCode;
                    i += 2;
                }
            } else {
                literal += c;
                if (c == '\n') ++lineFeeds;
                ++i;
            }
            continue;
        }
        std::string& target = mode == Mode::kCode ? output : directive;
        if (c != '?') {
            target += c;
            ++i;
        } else if (i + 1 >= size) {
            target += c;
            ++i;
        } else if (page[i + 1] != '>') {
            // The character after a "?" is taken with it, so "??>" does not end the block.
            target.append(page, i, 2);
            i += 2;
        } else {
            if (mode == Mode::kDirective) {
                std::string expansion;
                if (!processDirective(directive, expansion, depth)) return false;
                output += expansion;
                directive.clear();
            }
            mode = Mode::kLiteral;
            i += 2;
        }
    }
    if (mode == Mode::kLiteral) {
        flushLiteral(literal, lineFeeds, output, false);
    } else if (mode == Mode::kDirective) {
        std::string expansion;
        if (!processDirective(directive, expansion, depth)) return false;
        output += expansion;
    }
    return true;
}

bool PageTranslator::processDirective(const std::string& text, std::string& expansion, int depth) {
    const std::string directive = trim(text);
    const size_t blank = directive.find(' ');
    const std::string name = directive.substr(0, blank);

    std::map<std::string, std::string> attributes;
    if (blank != std::string::npos) {
        size_t position = blank + 1;
        for (;;) {
            const size_t equals = directive.find("=\"", position);
            if (equals == std::string::npos) break;
            const size_t valueStart = equals + 2;
            const size_t quote = directive.find('"', valueStart);
            if (quote == std::string::npos) return false;
            attributes[directive.substr(position, equals - position)] = directive.substr(valueStart, quote - valueStart);
            position = quote + 1;
        }
    }

    if (name != "include") return false;
    std::string filePath;
    if (!resolveSitePath(request_, attributes["file"], filePath)) return false;

    PageFile file(filePath);
    if (includes_) includes_->push_back(PageInclude{attributes["file"], filePath, file.getStamp()});
    if (!file.isOpen()) return true;  // a missing include expands to nothing
    if (depth >= kMaxIncludeDepth) {
        tooDeep_ = true;
        return false;
    }
    std::string included;
    if (!file.readAll(included)) {
        // Recorded as missing, so that a cached translation without it is not trusted later.
        if (includes_) includes_->back().stamp = PageStamp();
        return true;
    }
    std::string nested;
    const bool translated = translate(included, nested, depth + 1);
    if (tooDeep_) return false;
    // A nested translation that fails adds nothing, and the include itself still succeeds.
    if (translated) expansion = nested;
    return true;
}
