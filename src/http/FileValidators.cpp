/*
 * Builds and checks the HTTP validators and byte ranges that let clients cache a plain file and
 * fetch it in parts. Everything is judged against a FileStamp, the size and modification second
 * that fstat gives. The date becomes Last-Modified, and both values together make a weak tag. The
 * request's If-None-Match, If-Modified-Since, If-Range and Range headers are compared with these.
 * The send functions flush a finished 304 or 416 head, while setValidators and setPartHeaders only
 * set headers for the body that follows.
 */
#include "http/FileValidators.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/Text.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Compares only the first three characters, so "Nov" and "November" both give 10; -1 when no month
// matches.
int monthOf(const char* name) {
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(name, kMonths[i], 3) == 0) return i;
    }
    return -1;
}

// Digits only, saturating at the largest 64-bit value; false for an empty or non-digit text.
bool parseCount(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Stops value * 10 + digit from overflowing: once the next step would pass the maximum,
        // value stays at the maximum for every later digit, so a 30-digit count reads as the
        // largest int64_t.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            value = std::numeric_limits<int64_t>::max();
        else
            value = value * 10 + digit;
    }
    return true;
}

std::string header(const HttpServerRequest& request, const char* name, bool& found) {
    std::string value;
    found = request.getHeader(name, value);
    // Surrounding spaces and tabs are trimmed; found still tells an empty header apart from a
    // missing one.
    return trim(value, " \t");
}

// Weak comparison: "W/" does not matter.
std::string opaque(const std::string& tag) { return tag.compare(0, 2, "W/") == 0 ? tag.substr(2) : tag; }

}  // namespace

FileStamp stampOf(int fd) {
    FileStamp stamp;
    struct stat info;
    if (fd >= 0 && ::fstat(fd, &info) == 0) {
        stamp.size = static_cast<int64_t>(info.st_size);
        stamp.modified = static_cast<int64_t>(info.st_mtime);
    }
    return stamp;
}

std::string httpDate(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    std::tm utc;
    gmtime_r(&time, &utc);
    char text[40];
    // The % 7 and % 12 keep the indexes inside the name tables; 784111777 gives "Sun, 06 Nov 1994
    // 08:49:37 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

bool parseHttpDate(const std::string& text, int64_t& seconds) {
    std::tm utc = {};
    char month[4] = {0};
    char zone[4] = {0};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    const std::string value = trim(text);
    const size_t comma = value.find(',');
    bool read = false;
    if (comma != std::string::npos) {
        const char* rest = value.c_str() + comma + 1;
        // "Sun, 06 Nov 1994 08:49:37 GMT"
        read = std::sscanf(rest, " %2d %3s %4d %2d:%2d:%2d %3s", &day, month, &year, &hour, &minute, &second, zone) == 7;
        // "Sunday, 06-Nov-94 08:49:37 GMT"
        if (!read && std::sscanf(rest, " %2d-%3s-%2d %2d:%2d:%2d %3s", &day, month, &year, &hour, &minute, &second,
                                 zone) == 7) {
            read = true;
            // Two-digit years below 70 count as 20xx and the rest as 19xx: "94" becomes 1994, "05"
            // becomes 2005.
            year += year < 70 ? 2000 : 1900;
        }
        // Both comma forms must end in the zone GMT; any other zone fails the parse.
        if (read && std::strcmp(zone, "GMT") != 0) read = false;
    } else {
        // "Sun Nov  6 08:49:37 1994"
        char weekday[4] = {0};
        read = std::sscanf(value.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d", weekday, month, &day, &hour, &minute, &second,
                           &year) == 7;
    }
    const int monthIndex = read ? monthOf(month) : -1;
    // When no form was read, monthIndex is -1 and the date fails; second 60 is allowed for a leap
    // second.
    if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    utc.tm_year = year - 1900;
    utc.tm_mon = monthIndex;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC, not local time.
    seconds = static_cast<int64_t>(timegm(&utc));
    return true;
}

std::string weakETag(const FileStamp& stamp) {
    char text[48];
    // Size and date in hex: modified 1000 and size 255 give W/"3e8-ff".
    std::snprintf(text, sizeof text, "W/\"%llx-%llx\"", static_cast<unsigned long long>(stamp.modified),
                  static_cast<unsigned long long>(stamp.size));
    return text;
}

RangeAnswer chooseRange(const HttpServerRequest& request, const FileStamp& stamp, ByteRange& range) {
    bool found = false;
    const std::string value = header(request, "range", found);
    // With no Range header or an empty file, the whole body is sent.
    if (!found || stamp.size <= 0) return RangeAnswer::kWhole;

    bool conditional = false;
    const std::string ifRange = header(request, "if-range", conditional);
    // A tag-like If-Range must equal our tag exactly, and anything else must parse as a date equal
    // to the modification second; otherwise the whole file is sent instead of a part.
    if (conditional) {
        if (!ifRange.empty() && (ifRange[0] == '"' || ifRange.compare(0, 2, "W/") == 0)) {
            // Our tags are weak, but they change with the file exactly as its date does.
            if (ifRange != weakETag(stamp)) return RangeAnswer::kWhole;
        } else {
            int64_t date = 0;
            if (!parseHttpDate(ifRange, date) || date != stamp.modified) return RangeAnswer::kWhole;
        }
    }

    if (value.size() < 6 || toLowerAscii(value.substr(0, 6)) != "bytes=") return RangeAnswer::kWhole;
    const std::string spec = trim(value.substr(6));
    // Several ranges at once are answered with the whole file.
    if (spec.find(',') != std::string::npos) return RangeAnswer::kWhole;
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return RangeAnswer::kWhole;
    const std::string from = trim(spec.substr(0, dash));
    const std::string to = trim(spec.substr(dash + 1));

    int64_t first = 0;
    int64_t last = 0;
    if (from.empty()) {
        // The last n bytes.
        int64_t count = 0;
        if (!parseCount(to, count)) return RangeAnswer::kWhole;
        if (count == 0) return RangeAnswer::kUnsatisfiable;
        // Suffix form, size 1000: "-300" gives 700 to 999, "-5000" gives 0 to 999, and "-0" is
        // unsatisfiable.
        first = count >= stamp.size ? 0 : stamp.size - count;
        last = stamp.size - 1;
    } else {
        if (!parseCount(from, first)) return RangeAnswer::kWhole;
        if (to.empty()) {
            last = stamp.size - 1;
        } else {
            if (!parseCount(to, last) || last < first) return RangeAnswer::kWhole;
            // Size 1000: "500-" and "500-2000" both give 500 to 999, "600-500" gives the whole
            // file, and "1000-1200" is clamped to 999 and then found unsatisfiable.
            if (last >= stamp.size) last = stamp.size - 1;
        }
        if (first >= stamp.size) return RangeAnswer::kUnsatisfiable;
    }
    range.first = first;
    // Both ends count: 700 to 999 is 300 bytes.
    range.length = last - first + 1;
    return RangeAnswer::kPart;
}

bool isNotModified(const HttpServerRequest& request, const FileStamp& stamp) {
    bool found = false;
    const std::string tags = header(request, "if-none-match", found);
    if (found) {
        // "*" matches any file that exists.
        if (tags == "*") return true;
        const std::string ours = opaque(weakETag(stamp));
        size_t start = 0;
        // Walks the comma-separated tags with W/ removed on both sides; the <= lets the last piece
        // after the final comma be checked.
        while (start <= tags.size()) {
            size_t end = tags.find(',', start);
            if (end == std::string::npos) end = tags.size();
            if (opaque(trim(tags.substr(start, end - start))) == ours) return true;
            start = end + 1;
        }
        return false;
    }
    // Consulted only without If-None-Match: the file counts as unchanged when its second is at or
    // before the given date.
    const std::string since = header(request, "if-modified-since", found);
    int64_t date = 0;
    return found && parseHttpDate(since, date) && stamp.modified <= date;
}

void setValidators(HttpServerResponse& response, const FileStamp& stamp) {
    response.setHeader("Last-Modified", httpDate(stamp.modified));
    response.setHeader("ETag", weakETag(stamp));
}

void sendNotModified(HttpServerResponse& response, const FileStamp& stamp) {
    response.setStatus(304);
    setValidators(response, stamp);
    // A 304 has no body, so the content headers go.
    response.removeHeader("Content-Type");
    response.removeHeader("Content-Length");
    response.flush();
}

void sendUnsatisfiable(HttpServerResponse& response, const FileStamp& stamp) {
    response.setStatus(416);
    response.setHeader("Content-Range", "bytes */" + toString(static_cast<long long>(stamp.size)));
    response.setContentLength(0);
    response.flush();
}

void setPartHeaders(HttpServerResponse& response, const FileStamp& stamp, const ByteRange& range) {
    response.setStatus(206);
    // Offset 700, length 300 of 1000 gives "bytes 700-999/1000".
    response.setHeader("Content-Range", "bytes " + toString(static_cast<long long>(range.first)) + "-" +
                                            toString(static_cast<long long>(range.first + range.length - 1)) + "/" +
                                            toString(static_cast<long long>(stamp.size)));
    response.setContentLength(range.length);
}
