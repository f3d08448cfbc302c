// Fuzz target: a request as it arrives over a socket, in pieces of sizes taken from the input;
// then what handlers read of it (headers, cookies, parameters, the Range and date validators).
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/FileValidators.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/HttpStream.h"
#include "http/RequestReader.h"

namespace {

class NullStream : public HttpStream {
public:
    ssize_t receive(char*, size_t, bool) override { return 0; }
    ssize_t send(const char*, size_t length, bool) override { return static_cast<ssize_t>(length); }
    std::string getRemoteAddress() const override { return "127.0.0.1"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the piece size, so that splits inside "\r\n\r\n" are tried.
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    NullStream stream;
    HttpServerRequest request(&stream);
    HttpServerResponse response(&stream, 256);
    RequestReader reader(request, response, 4096, 1 << 16);
    for (size_t offset = 0; offset < size && !reader.isComplete(); offset += piece) {
        const size_t length = size - offset < piece ? size - offset : piece;
        reader.feed(reinterpret_cast<const char*>(data) + offset, length);
    }
    if (reader.isComplete() && response.getStatus() == 200) {
        std::string value;
        request.getParameter("auth_username", value);
        request.getCookie("sessionguid", value);
        FileStamp stamp;
        stamp.size = 1000;
        stamp.modified = 1700000000;
        ByteRange range;
        chooseRange(request, stamp, range);
        isNotModified(request, stamp);
        if (request.getHeader("if-modified-since", value)) {
            int64_t seconds = 0;
            parseHttpDate(value, seconds);
        }
    }
    return 0;
}
