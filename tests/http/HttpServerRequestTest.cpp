/*
 * Drives HttpServerRequest through parseHead and parseBody with literal request text, then checks
 * what its getters report. parseHead returns an HTTP status, 200 when the head is accepted. On
 * success it fills the method, the decoded path, the raw query, the headers, cookies, parameters
 * and Basic credentials. parseBody then merges form fields over the query parameters. Attributes
 * and the site mapping are set directly rather than parsed, and each test builds its own request,
 * so no state carries between cases.
 */
#include "http/HttpServerRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "site/Site.h"

namespace {

// Records a test failure tagged with the name when the parameter is absent and then returns an
// empty string, so a missing parameter fails while an empty value passes.
std::string value(const HttpServerRequest& request, const std::string& name) {
    std::string found;
    EXPECT_TRUE(request.getParameter(name, found)) << name;
    return found;
}

// One head text paired with the status parseHead must return for it.
struct HeadCase {
    const char* head;
    int status;
};

}  // namespace

// Methods match regardless of case, and an unknown method gets 405. Traversal is refused, whether
// raw, escaped or as a backslash, along with absolute URIs, zero bytes, Content-Length values that
// are not plain digits, and Authorization headers that are not well-formed Basic. ".." is refused
// only as a whole path segment, so "/a/..b" and "/a.." pass. A header line without a colon is
// skipped.
TEST(HttpServerRequestTest, RefusesMalformedHeadsWithTheirStatus) {
    const HeadCase cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 200},
        {"get /lower HTTP/1.1\r\n\r\n", 200},
        {"POST /form HTTP/1.0\r\n\r\n", 200},
        {"HEAD / HTTP/1.1\r\n\r\n", 200},
        {"PUT / HTTP/1.1\r\n\r\n", 405},
        {"GET\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"GET / HTTP/1.1", 400},
        {"GET  HTTP/1.1\r\n\r\n", 400},
        {"GET /a/../b HTTP/1.1\r\n\r\n", 400},
        {"GET /a/%2e%2e/b HTTP/1.1\r\n\r\n", 400},
        {"GET /a/%2E%2E%2Fb HTTP/1.1\r\n\r\n", 400},
        {"GET /a\\b HTTP/1.1\r\n\r\n", 400},
        {"GET /a%5cb HTTP/1.1\r\n\r\n", 400},
        {"GET http://host/a HTTP/1.1\r\n\r\n", 400},
        {"GET /file%00.txt HTTP/1.1\r\n\r\n", 400},
        {"GET /file%zz.txt HTTP/1.1\r\n\r\n", 400},  // a bad escape decodes to a zero byte
        {"GET /a/..b HTTP/1.1\r\n\r\n", 200},
        {"GET /a/.. HTTP/1.1\r\n\r\n", 400},
        {"GET /a/%2e%2e HTTP/1.1\r\n\r\n", 400},
        {"GET /a.. HTTP/1.1\r\n\r\n", 200},
        {"GET /?x=../ HTTP/1.1\r\n\r\n", 200},  // the query is not part of the path
        {"GET / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nAuthorization: Basic\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nAuthorization: Bearer abcdef\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcg==\r\n\r\n", 400},         // "user", no colon
        {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpw!XNz\r\n\r\n", 400},     // outside the alphabet
        {"GET / HTTP/1.1\r\nno colon line\r\nX: y\r\n\r\n", 200},
    };
    // A fresh request for each case keeps one parse from leaving fields behind for the next.
    for (const HeadCase& c : cases) {
        HttpServerRequest request;
        EXPECT_EQ(c.status, request.parseHead(c.head)) << c.head;
    }
}

TEST(HttpServerRequestTest, ParsesRequestLineAndHeaders) {
    HttpServerRequest request;
    // The lower-case method comes back upper-cased, and both %20 and + decode to a space in the
    // path. The query stays undecoded, Host keeps its case and port, and header values lose
    // surrounding tabs and spaces.
    ASSERT_EQ(200, request.parseHead("get /music/a%20b+c?x=%41&y HTTP/1.1\r\n"
                                     "Host: Example.org:8081\r\n"
                                     "X-Value:\t  spaced value \r\n"
                                     "x-value: other case\r\n"
                                     "X-Value: last\r\n"
                                     "Content-Length: 99999999999999999999999\r\n\r\n"));
    EXPECT_EQ("GET", request.getMethod());
    EXPECT_EQ("/music/a b c", request.getUri());
    EXPECT_EQ("x=%41&y", request.getQueryString());
    EXPECT_EQ("HTTP/1.1", request.getProtocol());
    EXPECT_EQ("Example.org:8081", request.getHost());
    EXPECT_EQ(0u, request.getContentLength());  // too large to read

    // A repeated name in the same case keeps its last value; lookups ignore case and take the
    // first key in byte order ("X-Value" sorts before "x-value").
    std::string header;
    ASSERT_TRUE(request.getHeader("x-VALUE", header));
    EXPECT_EQ("last", header);
    // Host, X-Value, x-value and Content-Length make four keys, because the two spellings of
    // X-Value are stored apart.
    EXPECT_EQ(4u, request.getHeaders().size());
    EXPECT_FALSE(request.getHeader("missing", header));

    // Query parameter lookup ignores case ("X" finds x), %41 decodes to "A", and "y" without "="
    // yields an empty value.
    EXPECT_EQ("A", value(request, "X"));
    EXPECT_EQ("", value(request, "y"));
}

TEST(HttpServerRequestTest, ParsesQueryStringPieces) {
    HttpServerRequest request;
    // Empty pieces between "&&" are skipped, the second "a" replaces the first, and tabs around
    // names and values are trimmed. In values, + becomes a space, %25 becomes "%", and the bad
    // escape %zz becomes a zero byte.
    ASSERT_EQ(200, request.parseHead("GET /?a=1&&a=2&b&\tc\t=\td+e\t&p=%25%zz HTTP/1.1\r\n\r\n"));
    EXPECT_EQ("2", value(request, "a"));
    EXPECT_EQ("", value(request, "b"));
    EXPECT_EQ("d e", value(request, "c"));
    EXPECT_EQ(std::string("%\0", 2), value(request, "p"));
    // Names come back once each, in sorted order.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "p"}), request.getParameterNames());
}

TEST(HttpServerRequestTest, FormBodyReplacesQueryParameters) {
    HttpServerRequest request;
    ASSERT_EQ(200, request.parseHead("POST /f?a=query&q=1 HTTP/1.1\r\nContent-Length: 17\r\n\r\n"));
    EXPECT_EQ(17u, request.getContentLength());
    // Form fields override same-named query fields ("a"), leave the others in place ("q"), and are
    // trimmed and decoded like the query.
    request.parseBody("a=body& name = J+D%21 ");
    EXPECT_EQ("body", value(request, "a"));
    EXPECT_EQ("1", value(request, "q"));
    EXPECT_EQ("J D!", value(request, "name"));
}

TEST(HttpServerRequestTest, ParsesCookiesWithoutDecoding) {
    HttpServerRequest request;
    // A cookie name matches regardless of case, and its value is trimmed but left percent-encoded.
    // The piece "lone" without "=" is dropped, and "b" keeps everything after its first "=", which
    // leaves two cookies.
    ASSERT_EQ(200, request.parseHead("GET / HTTP/1.1\r\nCookie: sessionguid  =  abc%20d ; lone; b=x=y\r\n\r\n"));
    std::string cookie;
    ASSERT_TRUE(request.getCookie("SESSIONGUID", cookie));
    EXPECT_EQ("abc%20d", cookie);
    ASSERT_TRUE(request.getCookie("b", cookie));
    EXPECT_EQ("x=y", cookie);
    EXPECT_EQ(2u, request.getCookies().size());
}

TEST(HttpServerRequestTest, ReadsBasicCredentials) {
    HttpServerRequest request;
    // "user:pa:ss"
    ASSERT_EQ(200, request.parseHead("GET / HTTP/1.1\r\nauthorization: bAsIc dXNlcjpwYTpzcw==\r\n\r\n"));
    EXPECT_EQ("user", request.getAuthUserName());
    EXPECT_EQ("pa:ss", request.getAuthPassword());
}

TEST(HttpServerRequestTest, AttributesUseExactNames) {
    HttpServerRequest request;
    request.setAttribute("zuna.httpconnector.error.statuscode", "404");
    std::string attribute;
    EXPECT_FALSE(request.getAttribute("ZUNA.httpconnector.error.statuscode", attribute));
    ASSERT_TRUE(request.getAttribute("zuna.httpconnector.error.statuscode", attribute));
    EXPECT_EQ("404", attribute);
    request.removeAttribute("zuna.httpconnector.error.statuscode");
    EXPECT_FALSE(request.getAttribute("zuna.httpconnector.error.statuscode", attribute));
}

TEST(HttpServerRequestTest, SitePathAndFilePathFollowTheSite) {
    HttpServerRequest request;
    ASSERT_EQ(200, request.parseHead("GET /music/a/b.mp3 HTTP/1.1\r\n\r\n"));
    // Until a site is set, both derived paths are empty.
    EXPECT_EQ("", request.getSitePath());
    EXPECT_EQ("", request.getFilePath());
    // The paths come from the arguments, not from the site, which the request only holds.
    request.setSite(std::make_shared<Site>(), "/music", "/srv/music");
    // The site path is the URI minus the prefix: "/music/a/b.mp3" minus "/music" gives "/a/b.mp3".
    // The file path appends that to the root "/srv/music".
    EXPECT_EQ("/a/b.mp3", request.getSitePath());
    EXPECT_EQ("/srv/music/a/b.mp3", request.getFilePath());

    // A site without a root must not map onto the top of the file system.
    request.setSite(request.getSite(), "/music", "");
    EXPECT_EQ("", request.getFilePath());
}
