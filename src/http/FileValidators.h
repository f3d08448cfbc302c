#pragma once

#include <cstdint>
#include <string>

class HttpServerRequest;
class HttpServerResponse;

// What the answers about a file depend on: its size and the second it was last changed.
struct FileStamp {
    int64_t size = 0;
    int64_t modified = 0;  // seconds since the epoch, UTC
};

// The stamp of an open file (zero when it cannot be read).
FileStamp stampOf(int fd);

// "Sun, 06 Nov 1994 08:49:37 GMT", in English whatever the process locale.
std::string httpDate(int64_t seconds);
// Reads the three date forms HTTP allows (the one above, RFC 850 and asctime). False when the
// text is none of them.
bool parseHttpDate(const std::string& text, int64_t& seconds);
// W/"<modified in hex>-<size in hex>": changes whenever the file's size or time does.
std::string weakETag(const FileStamp& stamp);

// The bytes a request asks for.
struct ByteRange {
    int64_t first = 0;
    int64_t length = 0;
};

enum class RangeAnswer {
    kWhole,          // 200 with the whole file: no "Range", several ranges, a malformed one, or an
                     // "If-Range" that no longer matches
    kPart,           // 206 with `range`
    kUnsatisfiable,  // 416: the range starts beyond the end
};

// Reads "Range" (one "bytes=a-b", "a-" or "-n") and "If-Range" against the file. An empty file is
// always sent whole.
RangeAnswer chooseRange(const HttpServerRequest& request, const FileStamp& stamp, ByteRange& range);

// "If-None-Match" (any listed tag, compared weakly, or "*"), else "If-Modified-Since" (the file has
// not changed since that date): the client's copy is current.
bool isNotModified(const HttpServerRequest& request, const FileStamp& stamp);

// "Last-Modified" and "ETag".
void setValidators(HttpServerResponse& response, const FileStamp& stamp);
// Sets status, "Content-Range" and "Content-Length" for the chosen answer; 304 and 416 are sent
// here, with no body.
void sendNotModified(HttpServerResponse& response, const FileStamp& stamp);
void sendUnsatisfiable(HttpServerResponse& response, const FileStamp& stamp);
void setPartHeaders(HttpServerResponse& response, const FileStamp& stamp, const ByteRange& range);
