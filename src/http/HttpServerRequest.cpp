/*
 * Parses one HTTP request head into its method, decoded path, query and form parameters, headers,
 * cookies, Basic credentials and body-framing flags, then answers lookups on them. parseHead reads
 * the request line, then hands each header line's lower-cased name to parseHeaderLine, which sets
 * the framing, connection and cookie state. The first status other than 200 stops the parse and is
 * returned. parseBody runs after the head and either keeps an XML body whole or sends it through
 * the same parameter parser as the query, so both fill parameters_ and parameterList_.
 */
#include "http/HttpServerRequest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/Utilities.h"
#include "http/HttpStream.h"

namespace {

// Passed to trim only for cookie names and values; other trims use trim's default set.
const char* const kWhiteSpace = " \t\r\n";

std::string toUpper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Scans linearly rather than calling map::find, so that letter case is ignored. The first match in
// key order wins: with keys "ID" and "id", the name "id" yields the value of "ID", because
// upper-case letters sort first.
bool findIgnoringCase(const HttpServerRequest::Map& map, const std::string& name, std::string& value) {
    for (const auto& entry : map) {
        if (equalsIgnoringCase(entry.first, name)) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

// Gives the index in the standard alphabet, or -1 for any other character, including "=", which
// the caller handles before this call.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet with "=" padding; a text holding any other character decodes to "".
std::string decodeBase64(const std::string& text) {
    std::string result;
    uint32_t bits = 0;
    int bitCount = 0;
    bool padding = false;
    for (const char c : text) {
        // Padding only ends the text: a data character after any "=" makes the whole decode fail.
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = base64Value(c);
        if (value < 0 || padding) return std::string();
        // Each character adds six bits, and once eight or more are pending the top eight leave as
        // a byte. Two characters give one byte with four bits left over, and four characters give
        // three bytes. Shifting drops only high bits that were already emitted, so a long text
        // keeps what is still needed.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            result.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
    return result;
}

// Decimal digits only; a number too large for 64 bits reads as 0.
uint64_t parseContentLength(const std::string& text) {
    // errno is cleared first because strtoull sets it only on failure; the caller has already
    // checked that the text is digits only, so ERANGE is the one failure left.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : static_cast<uint64_t>(value);
}

}  // namespace

// The stream may be null; getRemoteAddress checks for that.
HttpServerRequest::HttpServerRequest(HttpStream* stream) : stream_(stream) {}

HttpServerRequest::~HttpServerRequest() = default;

int HttpServerRequest::parseHead(const std::string& head) {
    // The request line is split on its first two spaces and its CRLF. For example, "get /a%20b?x=1
    // HTTP/1.1" gives method GET, query "x=1", uri "/a b" and protocol HTTP/1.1.
    const size_t firstSpace = head.find(' ');
    if (firstSpace == std::string::npos) return 400;
    method_ = toUpper(head.substr(0, firstSpace));
    // Event subscriptions of the network media server; its handler alone takes them.
    if (method_ != "GET" && method_ != "HEAD" && method_ != "POST" && method_ != "SUBSCRIBE" && method_ != "UNSUBSCRIBE")
        return 405;

    const size_t secondSpace = head.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos) return 400;
    std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // The query is split off before decoding, so an encoded "%3F" stays part of the path.
    const size_t question = target.find('?');
    if (question != std::string::npos) {
        queryString_ = target.substr(question + 1);
        target.erase(question);
    }

    // A zero byte would cut a file name short and open another file than the one the uri names; a
    // final "/.." climbs out of its folder as surely as "../" does.
    uri_ = urlDecode(target);
    // These checks run on the decoded text, so "%2e%2e/" or "%00" cannot slip past them in encoded
    // form.
    const bool endsInParent = uri_.size() >= 3 && uri_.compare(uri_.size() - 3, 3, "/..") == 0;
    if (uri_.empty() || uri_[0] != '/' || uri_.find('\\') != std::string::npos ||
        uri_.find("../") != std::string::npos || endsInParent || uri_.find('\0') != std::string::npos) {
        return 400;
    }

    // Without a CRLF after the request line the head is incomplete and is refused.
    const size_t lineEnd = head.find("\r\n", secondSpace + 1);
    if (lineEnd == std::string::npos) return 400;
    protocol_ = head.substr(secondSpace + 1, lineEnd - secondSpace - 1);

    // Query parameters go in first, so a later form body overwrites them by name.
    parseParameters(queryString_);

    size_t position = lineEnd + 2;
    // Each CRLF-ended line after the request line is read as a header. The blank line that ends
    // the head has no colon and is skipped like any other colon-less line.
    for (size_t end; (end = head.find("\r\n", position)) != std::string::npos; position = end + 2) {
        const std::string line = head.substr(position, end - position);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const size_t valueStart = line.find_first_not_of(" \t", colon + 1);
        const std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
        // headers_ keeps the name as sent and the last value of a repeated header. parseHeaderLine
        // still sees every occurrence, which is how two differing Content-Length values are
        // caught.
        headers_[name] = value;
        const int status = parseHeaderLine(toLowerAscii(name), value);
        if (status != 200) return status;
    }
    // A body framed both ways could be read to two different ends: refused, not guessed.
    if (chunked_ && contentLengthSeen_) return 400;
    return 200;
}

bool HttpServerRequest::wantsKeepAlive() const {
    // When both close and keep-alive are sent, close wins.
    if (connectionClose_) return false;
    if (toUpper(protocol_) == "HTTP/1.1") return true;
    return connectionKeepAlive_;
}

int HttpServerRequest::parseHeaderLine(const std::string& lowerName, const std::string& value) {
    if (lowerName == "authorization") return parseAuthorization(value);
    if (lowerName == "content-length") {
        // Digits only, so signs, spaces and a leading "+" are refused before strtoull could accept
        // them.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return 400;
        const uint64_t length = parseContentLength(value);
        // Two lengths that disagree leave the end of the body in doubt: refused, not guessed.
        if (contentLengthSeen_ && length != contentLength_) return 400;
        contentLengthSeen_ = true;
        contentLength_ = length;
    } else if (lowerName == "transfer-encoding") {
        // Only chunked is spoken; any other coding would leave the body's end unknown.
        if (toLowerAscii(trim(value)) != "chunked") return 501;
        chunked_ = true;
    } else if (lowerName == "expect") {
        if (toLowerAscii(trim(value)) != "100-continue") return 417;
        expectsContinue_ = true;
    } else if (lowerName == "connection") {
        // Splits on commas. Because the loop runs while start <= size, an empty value, or the
        // empty piece after a final comma, is read as an empty token that matches nothing.
        size_t start = 0;
        while (start <= value.size()) {
            size_t end = value.find(',', start);
            if (end == std::string::npos) end = value.size();
            const std::string token = toLowerAscii(trim(value.substr(start, end - start)));
            if (token == "close") connectionClose_ = true;
            if (token == "keep-alive") connectionKeepAlive_ = true;
            start = end + 1;
        }
    } else if (lowerName == "cookie") {
        parseCookies(value);
    } else if (lowerName == "host") {
        host_ = value;
    }
    return 200;
}

int HttpServerRequest::parseAuthorization(const std::string& value) {
    // The first five letters must spell "basic" in any case, and the credentials start at index 6.
    // The user name ends at the first colon, so a password may hold colons. A text that fails to
    // decode gives an empty string with no colon, and so 400.
    if (value.size() < 7 || toLowerAscii(value.substr(0, 5)) != "basic") return 400;
    const std::string credentials = decodeBase64(value.substr(6));
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos) return 400;
    authUserName_ = credentials.substr(0, colon);
    authPassword_ = credentials.substr(colon + 1);
    return 200;
}

void HttpServerRequest::parseCookies(const std::string& value) {
    size_t start = 0;
    // Splits on ";". A piece without "=" is ignored, and a repeated name keeps its last value.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos) end = value.size();
        const std::string piece = value.substr(start, end - start);
        const size_t equals = piece.find('=');
        if (equals != std::string::npos) cookies_[trim(piece.substr(0, equals), kWhiteSpace)] = trim(piece.substr(equals + 1), kWhiteSpace);
        start = end + 1;
    }
}

void HttpServerRequest::parseParameters(const std::string& text) {
    size_t start = 0;
    // Empty pieces from "&&" or a trailing "&" are skipped, and a name without "=" gets an empty
    // value. With "id=1&id=2", parameters_ maps id to 2 while parameterList_ holds both pairs in
    // order.
    while (start < text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        std::string name, value;
        if (equals == std::string::npos) {
            name = urlDecode(piece);
        } else {
            // Trimming comes before decoding, so an encoded space such as "%20" at either edge
            // survives.
            name = urlDecode(trim(piece.substr(0, equals)));
            value = urlDecode(trim(piece.substr(equals + 1)));
        }
        parameters_[name] = value;
        parameterList_.emplace_back(std::move(name), std::move(value));
    }
}

void HttpServerRequest::parseBody(const std::string& body) {
    // An XML body (a SOAP call) is kept as it came for its handler; it holds no form fields.
    std::string type;
    // A missing content type leaves type empty, and the body is then parsed as a form.
    getHeader("content-type", type);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Everything from ";" on is dropped: "application/soap+xml; charset=utf-8" gives
    // "application/soap+xml", which matches "+xml".
    const std::string media = type.substr(0, type.find(';'));
    if (media.find("/xml") != std::string::npos || media.find("+xml") != std::string::npos) {
        body_ = body;
        return;
    }
    parseParameters(body);
}

bool HttpServerRequest::getParameter(const std::string& name, std::string& value) const {
    return findIgnoringCase(parameters_, name, value);
}

std::vector<std::string> HttpServerRequest::getParameterValues(const std::string& name) const {
    std::vector<std::string> values;
    // Matches the name exactly, unlike getParameter. Values added with setParameter do not appear,
    // since they go only into parameters_.
    for (const auto& entry : parameterList_) {
        if (entry.first == name) values.push_back(entry.second);
    }
    return values;
}

std::vector<std::string> HttpServerRequest::getParameterNames() const {
    std::vector<std::string> names;
    names.reserve(parameters_.size());
    // Names come in the map's key order, one per distinct name, not in the order sent.
    for (const auto& entry : parameters_) names.push_back(entry.first);
    return names;
}

bool HttpServerRequest::getHeader(const std::string& name, std::string& value) const {
    return findIgnoringCase(headers_, name, value);
}

bool HttpServerRequest::getCookie(const std::string& name, std::string& value) const {
    return findIgnoringCase(cookies_, name, value);
}

bool HttpServerRequest::getAttribute(const std::string& name, std::string& value) const {
    const auto found = attributes_.find(name);
    if (found == attributes_.end()) return false;
    value = found->second;
    return true;
}

std::string HttpServerRequest::getRemoteAddress() const {
    return stream_ ? stream_->getRemoteAddress() : std::string();
}

void HttpServerRequest::setSite(std::shared_ptr<Site> site, const std::string& sitePath,
                                const std::string& siteRoot) {
    site_ = std::move(site);
    siteUrlPath_ = sitePath;
    siteRoot_ = siteRoot;
}

std::string HttpServerRequest::getSitePath() const {
    // Removes the site's URL path by length: with site path "/app" and uri "/app/x.html" the
    // result is "/x.html". A uri shorter than the site path gives empty.
    if (!site_ || siteUrlPath_.size() > uri_.size()) return std::string();
    return uri_.substr(siteUrlPath_.size());
}

std::string HttpServerRequest::getFilePath() const {
    // A site without a root serves no files: root + path would name the top of the file system.
    if (!site_ || siteRoot_.empty()) return std::string();
    // Root "/srv/www" and site path "/x.html" give "/srv/www/x.html"; no separator is added
    // between them.
    return siteRoot_ + getSitePath();
}

std::string HttpServerRequest::getFilePath(const std::string& sitePath) const {
    // The given path is appended as is, without the checks parseHead applies to the uri.
    if (!site_ || siteRoot_.empty()) return std::string();
    return siteRoot_ + sitePath;
}
