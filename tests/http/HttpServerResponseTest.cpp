/*
 * Exercises HttpServerResponse against an in-memory HttpStream that keeps each send as one block.
 * A response collects its status, headers and cookies and sends them as a head, sorted by name, on
 * the first flush or when the body buffer sized in the constructor fills. Header changes after
 * that point are ignored. prepare, write and complete together decide how the body is delimited
 * and whether the connection may stay open. A failed send marks the response and stops every later
 * send.
 */
#include "http/HttpServerResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpStream.h"

namespace {

// Records each block sent; can be told to fail from a given send on.
class MemoryStream : public HttpStream {
public:
    ssize_t receive(char*, size_t, bool) override { return 0; }
    ssize_t send(const char* buffer, size_t length, bool) override {
        // failFrom counts blocks already stored: with 1, the first send succeeds, and each later
        // one fails without being stored.
        if (failFrom >= 0 && static_cast<int>(blocks.size()) >= failFrom) {
            ++failedSends;
            return -1;
        }
        blocks.emplace_back(buffer, length);
        return static_cast<ssize_t>(length);
    }
    std::string getRemoteAddress() const override { return "127.0.0.1"; }

    // Joins the blocks so a test can compare the whole output however it was split.
    std::string all() const {
        std::string joined;
        for (const std::string& block : blocks) joined += block;
        return joined;
    }

    std::vector<std::string> blocks;
    int failFrom = -1;
    int failedSends = 0;
};

}  // namespace

TEST(HttpServerResponseTest, SendsHeadInByteOrderWithoutReasonPhrase) {
    MemoryStream stream;
    HttpServerResponse response(&stream, 16);
    response.setStatus(404);
    response.setContentLength(5);
    response.setHeader("Connection", "close");
    response.setHeader("Cache-Control", "no-cache");
    response.setContentType("text/html");
    response.setCookie("sessionguid", "abc");
    response.setCookie("a", "1");
    // Headers go out sorted by name (Cache-Control, Connection, Content-Length, Content-Type), and
    // so do the cookies, each given path=/.
    response.write("hello", 5, HttpServerResponse::Flush::kYes);

    ASSERT_EQ(2u, stream.blocks.size());  // the head in one block, then the body
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n"
              "Content-Length: 5\r\n"
              "Content-Type: text/html\r\n"
              "Set-Cookie: a=1;path=/\r\n"
              "Set-Cookie: sessionguid=abc;path=/\r\n"
              "\r\n",
              stream.blocks[0]);
    EXPECT_EQ("hello", stream.blocks[1]);
}

TEST(HttpServerResponseTest, DropsLineBreaksFromNamesAndValues) {
    MemoryStream stream;
    HttpServerResponse response(&stream, 16);
    // redirect sets status 302 and a Location header. CR and LF are removed rather than replaced,
    // so the text on either side runs together.
    response.redirect("/a\r\nSet-Cookie: evil=1\n");
    response.setHeader("X-\r\nName", "v");
    response.setCookie("c\n", "v\r\nX: y");
    response.flush();
    EXPECT_EQ(302, response.getStatus());
    EXPECT_EQ("HTTP/1.1 302 Found\r\n"
              "Location: /aSet-Cookie: evil=1\r\n"
              "X-Name: v\r\n"
              "Set-Cookie: c=vX: y;path=/\r\n"
              "\r\n",
              stream.all());
}

TEST(HttpServerResponseTest, HeadersSetAfterTheFirstFlushAreNotSent) {
    MemoryStream stream;
    HttpServerResponse response(&stream, 16);
    response.setStatus(200);
    // Flushing with no body sends the head alone.
    response.flush();
    response.setHeader("X-Late", "1");
    response.setCookie("late", "1");
    response.write("body", HttpServerResponse::Flush::kYes);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nbody", stream.all());
    EXPECT_TRUE(response.isHeadSent());
}

TEST(HttpServerResponseTest, BuffersBodyInPiecesOfTheBufferSize) {
    MemoryStream stream;
    HttpServerResponse response(&stream, 4);
    response.setStatus(200);
    // Of the 10 bytes, "abcd" and "efgh" each fill the 4-byte buffer and go out, while "ij" waits.
    response.write("abcdefghij", 10);
    // Nothing goes out until the buffer is full; then the head goes first.
    ASSERT_EQ(3u, stream.blocks.size());
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", stream.blocks[0]);
    EXPECT_EQ("abcd", stream.blocks[1]);
    EXPECT_EQ("efgh", stream.blocks[2]);
    // finish sends the remaining "ij" and returns true on success.
    EXPECT_TRUE(response.finish());
    EXPECT_EQ("ij", stream.blocks.back());
    EXPECT_TRUE(response.finish());  // nothing left: nothing sent
    EXPECT_EQ(4u, stream.blocks.size());
}

TEST(HttpServerResponseTest, SendsABufferAsSoonAsItIsFull) {
    MemoryStream stream;
    HttpServerResponse response(&stream, 4);
    response.setStatus(200);
    response.write("abcd", 4);
    // The full buffer is out with its head, so a header set now comes too late.
    ASSERT_EQ(2u, stream.blocks.size());
    EXPECT_EQ("abcd", stream.blocks[1]);
    response.setHeader("X-Late", "1");
    EXPECT_TRUE(response.finish());
    // The late header never appears, because the head was already sent with the first full buffer.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nabcd", stream.all());
}

TEST(HttpServerResponseTest, SendsNothingUnlessWrittenOrFlushed) {
    MemoryStream stream;
    {
        HttpServerResponse response(&stream, 16);
        response.setStatus(500);
        response.setHeader("X", "y");
        EXPECT_TRUE(response.finish());
    }
    // Leaving the scope destroyed the response, and the stream is still empty, so destruction sent
    // nothing either.
    EXPECT_TRUE(stream.blocks.empty());
}

TEST(HttpServerResponseTest, StopsSendingAfterAFailedSend) {
    MemoryStream stream;
    stream.failFrom = 1;  // the head goes out, the first body piece fails
    HttpServerResponse response(&stream, 4);
    response.setStatus(200);
    // The head is stored, the first 4-byte body piece fails, and write reports false.
    EXPECT_FALSE(response.write("abcdefghijklmnop", 16));
    // After the failure no further send is tried, which is why failedSends stays at 1.
    EXPECT_FALSE(response.write("more", HttpServerResponse::Flush::kYes));
    EXPECT_TRUE(response.hasSendFailed());
    EXPECT_EQ(1, stream.failedSends);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", stream.all());
}

// How a prepared response delimits its body and whether the connection may carry the next request.
TEST(HttpServerResponseTest, DelimitsTheBodyForTheNextRequestOrClosesTheConnection) {
    struct Case {
        const char* name;
        bool keepAlive, http11, headOnly;
        int contentLength;   // -1: none set
        bool flushFirst;     // a flush before the last write: the length is not known in time
        const char* wire;    // everything sent
        // What isPersistent must report after complete.
        bool persistent;
    } cases[] = {
        {"length known at the end", true, true, false, -1, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"flushed early: chunked", true, true, false, -1, true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", true},
        {"flushed early to HTTP/1.0: closes", true, false, false, -1, true,
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", false},
        {"HTTP/1.0 with a length", true, false, false, 5, false,
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", true},
        {"HEAD: the length of GET, no body", true, true, true, -1, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
        {"HEAD of a flushed page: no last chunk", true, true, true, -1, true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"a body longer than declared closes", true, true, false, 3, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", false},
        {"no keep-alive", false, true, false, 5, false,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream;
        HttpServerResponse response(&stream, 64);
        // The arguments are whether keep-alive is allowed, whether the client speaks HTTP/1.1, and
        // whether this is a HEAD request.
        response.prepare(c.keepAlive, c.http11, c.headOnly);
        response.setStatus(200);
        if (c.contentLength >= 0) response.setContentLength(c.contentLength);
        response.write("he", 2);
        if (c.flushFirst) response.flush();
        response.write("llo", 3);
        // Without a flush, "he" and "llo" sit in the 64-byte buffer, so complete knows the total
        // of 5 and adds Content-Length. After a flush, an HTTP/1.1 client gets chunks "2", "3" and
        // the last "0", while HTTP/1.0 gets Connection: close. A declared length of 3 with 5 bytes
        // written ends persistence.
        response.complete();
        EXPECT_EQ(c.wire, stream.all());
        EXPECT_EQ(c.persistent, response.isPersistent());
    }
    // A handler's "Connection: close" is kept, and a response without status sends nothing.
    MemoryStream stream;
    HttpServerResponse closing(&stream, 64);
    closing.prepare(true, true, false);
    closing.setStatus(304);
    closing.setHeader("Connection", "close");
    closing.complete();
    // A 304 with no body gets no Content-Length, and the handler's own Connection header is sent
    // as set.
    EXPECT_EQ("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", stream.all());
    EXPECT_FALSE(closing.isPersistent());
    HttpServerResponse unset(&stream, 64);
    unset.prepare(true, true, false);
    unset.complete();
    EXPECT_FALSE(unset.isPersistent());
    // The response without a status added no block, so the single block is the 304 head.
    EXPECT_EQ(1u, stream.blocks.size());
}
