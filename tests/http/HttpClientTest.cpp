// The outgoing HTTP client against a stub peer on 127.0.0.1.
#include <gtest/gtest.h>

#include "http/HttpClientRequest.h"
#include "http/HttpClientResponse.h"
#include "support/StubHttpServer.h"

namespace {
// A peer that answers every request with `raw`, byte for byte.
StubHttpServer::Handler answering(const std::string& raw) {
    // The handler captures raw by value, so it stays valid after the argument is gone, and every
    // request to the peer gets the same bytes whatever the request held.
    return [raw](const StubRequest&) { return raw; };
}
}  // namespace

// Each case sets up a request, checks the text format() builds, then sends it and checks that the
// peer got exactly that head and body, so the formatted request and the one sent cannot differ
// unnoticed.
TEST(HttpClientTest, SendsTheExactRequest) {
    StubHttpServer peer(answering(StubHttpServer::response(200, "ok")));
    struct Case {
        const char* name;
        std::function<void(HttpClientRequest&)> setUp;
        std::string head, body;
    };
    // In the second case the expected head lists Accept before X-Two although X-Two was set first,
    // and the body is a=1&b=x y although b was set first, so headers after Host and Connection,
    // and form parameters, come out in name order with "x y" unencoded; Content-Length 9 is the
    // byte count of that body.
    const Case cases[] = {
        {"plain GET", [](HttpClientRequest&) {},
         "GET /path/x.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", ""},
        {"form POST, unencoded",
         [](HttpClientRequest& request) {
             request.setMethod("POST");
             request.setQueryString("q=1&r");
             request.setParameter("b", "x y");
             request.setParameter("a", "1");
             request.setHeader("X-Two", "2");
             request.setHeader("Accept", "*/*");
             request.setProtocolVersion("1.0");
         },
         "POST /path/x.php?q=1&r HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\nX-Two: 2\r\n"
         "Content-Length: 9\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n",
         "a=1&b=x y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request for each case, so setters from one case do not carry over into the next.
        HttpClientRequest request("127.0.0.1", "/path/x.php", static_cast<uint16_t>(peer.port()));
        c.setUp(request);
        EXPECT_EQ(c.head + c.body, request.format());
        // Counting before and after shows that one execute() makes exactly one request at the
        // peer.
        const size_t before = peer.requestCount();
        HttpClientResponse response;
        // ASSERT ends the case here because the checks below read peer.requests().back(), which
        // would belong to an earlier case if nothing was sent.
        ASSERT_TRUE(request.execute(response));
        ASSERT_EQ(before + 1, peer.requestCount());
        EXPECT_EQ(c.head, peer.requests().back().head);
        EXPECT_EQ(c.body, peer.requests().back().body);
        EXPECT_EQ(200, response.getStatusCode());
        EXPECT_EQ("ok", response.getBody());
    }
}

TEST(HttpClientTest, DefaultsAndPieces) {
    // The host need not resolve: only the constructor and the getters run, and nothing is sent.
    HttpClientRequest request("example.invalid", "/", 80);
    EXPECT_EQ("GET", request.getMethod());
    EXPECT_EQ(2048, request.getBufferSize());
    EXPECT_EQ(5000, request.getTimeout());
    EXPECT_EQ("example.invalid", request.getHost());
    EXPECT_EQ(80, request.getPort());
    EXPECT_EQ("/", request.getUri());
}

TEST(HttpClientTest, ReadsTheAnswer) {
    struct Case {
        const char* name;
        std::string raw;
        bool executed;
        int status;
        std::string body;
        bool chunked;
    };
    // With the settings used here a 4096-byte body is accepted; the next case adds one byte and
    // execute() then returns false.
    const std::string limit(4096, 'x');
    // A Transfer-Encoding value of "Chunked" still sets isChunked(), and the body then keeps its
    // chunk sizes. A head cut off by the close and an empty answer both make execute() fail.
    const Case cases[] = {
        {"1.0 with reason", "HTTP/1.0 200 Fine here\r\nX-Name:\t value\r\n\r\nhello", true, 200, "hello", false},
        {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, 404, "", false},
        {"no reason", "HTTP/1.1 204\r\n\r\n", true, 204, "", false},
        {"chunked keeps framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
         200, "5\r\nhello\r\n0\r\n\r\n", true},
        {"body at the limit", "HTTP/1.1 200 OK\r\n\r\n" + limit, true, 200, limit, false},
        {"body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + limit + "y", false, 200, "", false},
        {"not HTTP", "SPAM/1.1 200 OK\r\n\r\n", false, 0, "", false},
        {"no space", "HTTP/1.1\r\n\r\n", false, 0, "", false},
        {"code not a number", "HTTP/1.1 abc OK\r\n\r\n", false, 0, "", false},
        {"code zero", "HTTP/1.1 0 OK\r\n\r\n", false, 0, "", false},
        {"head cut by the close", "HTTP/1.1 200 OK\r\nX-Name: value\r\n", false, 0, "", false},
        {"nothing at all", "", false, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubHttpServer peer(answering(c.raw));
        HttpClientRequest request("127.0.0.1", "/", static_cast<uint16_t>(peer.port()));
        request.setBufferSize(7);  // the head's end and the body arrive over several pieces
        HttpClientResponse response;
        // When execute() fails the other fields go unchecked, so the failing cases pin down only
        // the false result.
        EXPECT_EQ(c.executed, request.execute(response));
        if (!c.executed) continue;
        EXPECT_EQ(c.status, response.getStatusCode());
        EXPECT_EQ(c.body, response.getBody());
        EXPECT_EQ(c.chunked, response.isChunked());
        // The head includes the blank line that ends it: for "HTTP/1.1 204\r\n\r\n" find returns
        // 12, and substr(0, 16) is the whole answer.
        EXPECT_EQ(c.raw.substr(0, c.raw.find("\r\n\r\n") + 4), response.getHead());
    }
}

TEST(HttpClientTest, HeadersKeepTheirNamesAndAreFoundIgnoringCase) {
    HttpClientResponse response;
    // receive() is given a whole answer directly, with no socket involved.
    ASSERT_TRUE(response.receive("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nNo colon here\r\nX-Empty:\r\n\r\n"));
    // A line with no colon is dropped, an empty value is kept, and names keep the case they
    // arrived with.
    EXPECT_EQ((HttpClientResponse::Map{{"Content-Type", "text/plain"}, {"X-Empty", ""}}), response.getHeaders());
    std::string value;
    // Lookup ignores case, so "content-type" finds "Content-Type".
    EXPECT_TRUE(response.getHeader("content-type", value));
    EXPECT_EQ("text/plain", value);
    // The dropped line cannot be found under any name.
    EXPECT_FALSE(response.getHeader("No colon here", value));
}

TEST(HttpClientTest, AHeadWithoutEndIsRefusedPastTwoMegabytes) {
    HttpClientResponse response;
    // Exactly kMaxHead bytes with no blank line is still taken as an unfinished head; the second
    // call adds to the first, crosses the limit, and returns false.
    EXPECT_TRUE(response.receive(std::string(HttpClientResponse::kMaxHead, 'h')));
    EXPECT_FALSE(response.receive("h"));
}

TEST(HttpClientTest, RefusesAHeadThatCouldSplitTheRequest) {
    StubHttpServer peer(answering(StubHttpServer::response(200, "ok")));
    const uint16_t port = static_cast<uint16_t>(peer.port());
    // The length argument is needed because a string built from the literal alone would stop at
    // the NUL and hold only "a".
    const std::string nul("a\0b", 3);
    // Each fault puts CR, LF or NUL into a header, the query, the method or the protocol, where it
    // could end a line of the head early.
    const std::function<void(HttpClientRequest&)> faults[] = {
        [](HttpClientRequest& r) { r.setHeader("X-A", "1\r\nX-Injected: 2"); },
        [](HttpClientRequest& r) { r.setHeader("X-A\n", "1"); },
        [&](HttpClientRequest& r) { r.setHeader("X-A", nul); },
        [](HttpClientRequest& r) { r.setQueryString("a=1 HTTP/1.1\r\n\r\nGET /other"); },
        [](HttpClientRequest& r) { r.setMethod("GET\r"); },
        [](HttpClientRequest& r) { r.setProtocolVersion("1.1\n"); },
    };
    for (const auto& fault : faults) {
        HttpClientRequest request("127.0.0.1", "/", port);
        fault(request);
        HttpClientResponse response;
        // isWellFormed() reports the fault without connecting, and execute() refuses the same
        // request.
        EXPECT_FALSE(request.isWellFormed());
        EXPECT_FALSE(request.execute(response));
    }
    HttpClientResponse response;
    // Host and URI reach the request only through the constructor, and CR or LF there is refused
    // as well.
    EXPECT_FALSE(HttpClientRequest("127.0.0.1", "/a\r\nb", port).execute(response));
    EXPECT_FALSE(HttpClientRequest("127.0.0.1\n", "/", port).execute(response));
    // Zero requests at the peer shows that none of the refused requests got as far as sending.
    EXPECT_EQ(0u, peer.requestCount());

    // A form body may hold any byte: it goes with its length.
    HttpClientRequest body("127.0.0.1", "/", port);
    // The form body goes out unencoded and is framed by Content-Length, so CR LF inside it is
    // allowed and arrives as it was set.
    body.setParameter("text", "line\r\nline");
    ASSERT_TRUE(body.execute(response));
    EXPECT_EQ("text=line\r\nline", peer.requests().back().body);
}

TEST(HttpClientTest, FailsWhenNoAnswerComes) {
    HttpClientResponse response;
    // Nobody listens on a port that was just given back.
    int port = 0;
    { port = StubHttpServer(answering("")).port(); }
    // The StubHttpServer is a temporary whose port is kept after it closes, so this connection
    // finds nothing listening.
    EXPECT_FALSE(HttpClientRequest("127.0.0.1", "/", static_cast<uint16_t>(port)).execute(response));
    // An empty host also makes execute() fail.
    EXPECT_FALSE(HttpClientRequest("", "/", 80).execute(response));

    // A peer that goes quiet: the receive time-out ends the wait.
    StubHttpServer quiet(answering(StubHttpServer::response(200, "late")));
    // After hold() the peer does not answer. The request still arrives (one request is counted
    // below), so the failure comes from the time-out of 200 on receiving, not from sending.
    quiet.hold();
    HttpClientRequest request("127.0.0.1", "/", static_cast<uint16_t>(quiet.port()));
    request.setTimeout(200);
    EXPECT_FALSE(request.execute(response));
    EXPECT_EQ(1u, quiet.requestCount());
}
