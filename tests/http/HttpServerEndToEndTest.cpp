// The real server over loopback sockets in a temporary home: sites, authentication, sessions,
// error pages, the access log and file transfers.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "ServerFixture.h"
#include "core/Utilities.h"
#include "http/HttpServer.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/SendFile.h"
#include "media/StatisticsManager.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "site/Site.h"

namespace {

// Guids for the users SetUp adds beyond those the fixture's header provides. Dave is written as
// disabled, eve is named by the root site's deny rule, and frank carries the bandwidth and
// download limits.
const char* const kDaveGuid = "00000000-0000-1000-8000-00000000000d";
const char* const kEveGuid = "00000000-0000-1000-8000-00000000000e";
const char* const kFrankGuid = "00000000-0000-1000-8000-00000000000f";

// 80 * 1024 = 81920 bytes. At frank's limit of 32 this takes about 2.5 seconds, so the throttling
// test can assert a lower bound. The mid-transfer test can also leave after 8192 bytes while most
// of the file is still unsent.
constexpr size_t kBigFile = 80 * 1024;

// Streams the file below the site root with sendFile, as the share handler does.
class FileSender : public RequestHandler {
public:
    // The request's site path is resolved against the matched site's file root. When the file
    // cannot be opened, this handler returns false without answering. Otherwise sendFile's result
    // is passed on, so validators, ranges, caching headers, quota checks and byte counting all
    // come from sendFile.
    bool handle(HttpServerRequest& request, HttpServerResponse& response) override {
        OpenFile file(request.getSite()->getFilePath(request.getSitePath()));
        if (!file.isOpen()) return false;
        return sendFile(request, response, file.fd(), "application/octet-stream");
    }
};

// Builds one errorPage element for the site XML. With an empty location the message itself becomes
// the reply body, as the 401 and 403 tests show. With a location the request is forwarded to that
// page, and the original status is kept.
std::string errorPage(const std::string& code, const std::string& message, const std::string& location = "") {
    return "<errorPage><errorCode>" + code + "</errorCode><message>" + message + "</message><location>" + location +
           "</location></errorPage>";
}

// Fills in only name, path and root; every other SiteXml field keeps its default until a test sets
// it.
SiteXml site(const std::string& name, const std::string& path, const std::string& root) {
    SiteXml site;
    site.name = name;
    site.path = path;
    site.root = root;
    return site;
}

// 1000 bytes in which every stretch is told apart from its neighbours.
std::string rangedContent() {
    std::string content;
    // Byte i is '!' + i % 91, so the pattern repeats only every 91 bytes; for example, bytes 0 and
    // 91 are both '!'. A range answered from the wrong offset by up to 90 bytes therefore fails
    // the substr comparison.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('!' + i % 91));
    return content;
}

class EndToEnd : public ServerFixture {
protected:
    void SetUp() override {
        // The handler kind must be registered before the server reads settings_.requestHandlers,
        // which names "FileSender". TearDown removes it again because the registry belongs to
        // HttpServer and outlives one test.
        HttpServer::registerHandlerKind("FileSender", [] { return std::make_unique<FileSender>(); });

        // Bob may hold one session per client address, carol one session in all, and dave is
        // disabled. Guest has an empty password and serves as the anonymous user. Frank is
        // throttled to 32 and may download 100000 bytes per period of 1.
        writeUsers(userXml(kAliceGuid, "alice", "secret") +
                   userXml(kBobGuid, "bob", "secret",
                           "<maxSessionsPerIp>1</maxSessionsPerIp><maxSessionsPerIpEnabled>true</maxSessionsPerIpEnabled>") +
                   userXml(kCarolGuid, "carol", "secret", "<maxSessions>1</maxSessions><maxSessionsEnabled>true</maxSessionsEnabled>") +
                   userXml(kDaveGuid, "dave", "secret", "<disabled>true</disabled>") +
                   userXml(kEveGuid, "eve", "secret") + userXml(kGuestGuid, "guest", "") +
                   userXml(kFrankGuid, "frank", "secret",
                           "<maxBandwidth>32</maxBandwidth><maxBandwidthEnabled>true</maxBandwidthEnabled>"
                           "<maxDownloadBytes>100000</maxDownloadBytes><maxDownloadEnabled>true</maxDownloadEnabled>"
                           "<maxDownloadPeriod>1</maxDownloadPeriod>"));

        // The empty path makes this the fallback site for any URI no other site claims. The first
        // rule allows everyone and the second denies eve; the refusal test shows that the rule
        // naming her outweighs the general allow.
        SiteXml root = site("root", "", "www");
        root.accessLog = "logs/access.log";
        root.permissions = "<permission><allowed>true</allowed></permission>"
                           "<permission><userGuid>" + std::string(kEveGuid) + "</userGuid><allowed>false</allowed></permission>";
        // "music/" and "/music" both name /music. The resolution test reads "music", never
        // "shadow", from which.txt, so slashes around a site path do not matter and the site
        // listed first wins.
        SiteXml music = site("music", "music/", "music");
        music.anonymousAccess = true;
        music.anonymousUserGuid = kGuestGuid;
        SiteXml shadow = site("shadow", "/music", "music2");
        // Forms uses form authentication, with its login page given relative to the site. Plain
        // admits guest and has no error page of its own, so its 404 shows the bare default reply.
        SiteXml forms = site("forms", "/forms", "forms");
        forms.authType = "form";
        forms.authForm = "/login.html";
        SiteXml plain = site("plain", "/plain", "plain");
        plain.anonymousAccess = true;
        plain.anonymousUserGuid = kGuestGuid;
        writeSites({root, music, shadow, forms, plain});

        // Shared by all sites: default documents, error pages for 401, 403 and the sub-codes 403.1
        // to 403.4, and MIME mappings. The upper-case extension "MP3" still maps song.mp3, so
        // extension matching ignores case.
        writeSharedSiteXml("<defaultDocuments><defaultDocument>index.html</defaultDocument></defaultDocuments>"
                           "<errorPages>" + errorPage("401", "need log-on") + errorPage("403", "forbidden") +
                           errorPage("403.1", "server full") + errorPage("403.2", "disabled") +
                           errorPage("403.3", "too many") + errorPage("403.4", "quota") + "</errorPages>"
                           "<mimeMappings><mimeMapping><extension>MP3</extension><mimeType>audio/mpeg</mimeType></mimeMapping>"
                           "<mimeMapping><extension>html</extension><mimeType>text/html</mimeType></mimeMapping>"
                           "</mimeMappings>");
        // The root site's own 404 page forwards to /errors/404.html, which exists. Music's
        // forwards to /missing.html, which does not, so a music 404 falls back to the message
        // text.
        writeHomeFile("www/_private/site.xml",
                      "<site><errorPages>" + errorPage("404", "root not found", "/errors/404.html") + "</errorPages></site>");
        writeHomeFile("music/_private/site.xml",
                      "<site><errorPages>" + errorPage("404", "music not found", "/missing.html") + "</errorPages></site>");

        writeHomeFile("www/index.html", "root index");
        // "/musical" shares its first six characters with the site path "/music" yet must reach
        // the root site. A site path therefore matches only up to a segment boundary.
        writeHomeFile("www/musical", "root musical");
        writeHomeFile("www/docs/index.html", "docs index");
        writeHomeFile("www/_public/a.txt", "public");
        writeHomeFile("www/errors/404.html", "custom not found");
        writeHomeFile("www/song.mp3", "ID3");
        writeHomeFile("www/noext", "no extension");
        // Everything under send/ is served through FileSender, because of the ^/send/ pattern
        // below. Big, small, empty and ranged files exercise throttling, quotas, zero length and
        // byte ranges through sendFile.
        writeHomeFile("www/send/big.bin", std::string(kBigFile, 'b'));
        writeHomeFile("www/send/small.bin", std::string(2000, 's'));
        writeHomeFile("www/send/empty.bin", "");
        // The same content exists both as a plain file and under send/, so the range tests can
        // compare the static file path with the sendFile path byte for byte.
        writeHomeFile("www/ranged.bin", rangedContent());
        writeHomeFile("www/send/ranged.bin", rangedContent());
        writeHomeFile("music/which.txt", "music");
        writeHomeFile("music2/which.txt", "shadow");
        writeHomeFile("forms/login.html", "login form");
        writeHomeFile("forms/page.txt", "form page");
        writeHomeFile("plain/x.txt", "plain");

        // Only collected here. Each test calls startServer itself, so it can first change limits
        // such as maxSessions, maxWorkers or sessionTimeout.
        settings_.requestHandlers = "<requestHandler><handler>FileSender</handler><urlPattern>^/send/</urlPattern></requestHandler>";
    }

    void TearDown() override {
        // The server is stopped before the handler kind is removed, so no request still in flight
        // can look up FileSender after it is gone.
        stopServer();
        HttpServer::unregisterHandlerKind("FileSender");
    }

    static std::string sessionCookie(const HttpReply& reply) {
        // regex_match must match the whole header. A cookie with other attributes, such as the ";
        // Secure" added under TLS, yields an empty string, which is why the TLS test inspects the
        // header with find instead.
        static const std::regex form("sessionguid=([0-9a-f-]{36});path=/; HttpOnly; SameSite=Lax");
        std::smatch match;
        const std::string value = reply.header("set-cookie");
        return std::regex_match(value, match, form) ? match[1].str() : std::string();
    }

    // Logs alice on through the form site and returns her session guid.
    std::string formLogOn(const std::string& source = "127.0.0.1") {
        // Both a failed and a successful form log-on answer 302, so only a non-empty cookie shows
        // success. The source argument sets the client address, which sessions and the failure
        // counter are tied to.
        const HttpReply reply = post("/forms/auth/", "auth_username=alice&auth_password=secret", "", source);
        EXPECT_EQ(302, reply.status);
        return sessionCookie(reply);
    }

    static int64_t todayBytes(const char* guid) {
        User user;
        // Returns -1 for an unknown guid, so that a missing user is told apart from a user with 0
        // bytes counted today.
        if (!UserManager::instance()->findUserByGuid(guid, &user)) return -1;
        return StatisticsManager::instance()->getTotals(user).todayBytes;
    }

    Settings settings_;
    // A complete header line. Tests append further header lines after it and end a raw request
    // with one more CRLF, as the socket tests do.
    const std::string alice_ = basicAuthorization("alice", "secret");
};

}  // namespace

TEST_F(EndToEnd, ResolvesTheSiteWithTheLongestPathFirstInFileOrder) {
    // Without credentials, /music is answered with a redirect rather than a challenge, because the
    // music site admits guest. A request that matches a site's folder without its trailing slash
    // is redirected to it.
    startServer(settings_);
    struct Case {
        std::string uri;
        int status;
        std::string body;
    };
    // Each case goes to a different site or default document: music by prefix, /musical to root
    // despite the shared prefix, and "/" to root's index.html.
    for (const Case& c : {Case{"/music/which.txt", 200, "music"}, Case{"/musical", 200, "root musical"},
                          Case{"/", 200, "root index"}}) {
        SCOPED_TRACE(c.uri);
        const HttpReply reply = get(c.uri, alice_);
        EXPECT_EQ(c.status, reply.status);
        EXPECT_EQ(c.body, reply.body);
    }
    // /music alone is the music site's folder itself.
    const HttpReply folder = get("/music");
    EXPECT_EQ(302, folder.status);
    EXPECT_EQ("/music/", folder.header("location"));
}

TEST_F(EndToEnd, PrivatePathsAreRefusedAndPublicPathsNeedNoLogOn) {
    startServer(settings_);
    // Doubled slashes and "." segments name the same folder on disk.
    for (const std::string uri : {"/_private/site.xml", "/_PRIVATE/site.xml", "/music/_Private/site.xml",
                                  "//_private/site.xml", "/./_private/site.xml", "/.//./_private/site.xml",
                                  "/music//_private/site.xml", "/music/./_private/site.xml"}) {
        // Alice is logged on, so the 403 comes from the private folder rule and not from
        // authentication. The "_private" match ignores case and holds after doubled slashes and
        // "." segments are collapsed.
        SCOPED_TRACE(uri);
        const HttpReply reply = get(uri, alice_);
        EXPECT_EQ(403, reply.status);
        EXPECT_EQ("forbidden", reply.body);
    }
    // The site of "/music", not that of "/" (which would ask for a log-on).
    EXPECT_EQ("music", get("//music//which.txt").body);
    EXPECT_EQ("music", get("/./music/./which.txt").body);

    // A _public path is served without credentials, and no Set-Cookie comes back, so no session is
    // opened for it.
    const HttpReply open = get("/_public/a.txt");
    EXPECT_EQ(200, open.status);
    EXPECT_EQ("public", open.body);
    EXPECT_FALSE(open.hasHeader("set-cookie"));
}

TEST_F(EndToEnd, ServesFoldersDefaultDocumentsAndMimeTypes) {
    startServer(settings_);
    // The redirect keeps the path and drops the query string "x=1". Its body is empty.
    const HttpReply redirect = get("/docs?x=1", alice_);
    EXPECT_EQ(302, redirect.status);
    EXPECT_EQ("/docs/", redirect.header("location"));
    EXPECT_EQ("", redirect.body);
    EXPECT_EQ("/docs/", get("//docs", alice_).header("location"));  // not the host "docs"

    const HttpReply index = get("/docs/", alice_);
    EXPECT_EQ(200, index.status);
    EXPECT_EQ("docs index", index.body);
    EXPECT_EQ("text/html", index.header("content-type"));
    // 10 is the length of "docs index", the default document served for the folder.
    EXPECT_EQ("10", index.header("content-length"));
    EXPECT_EQ("close", index.header("connection"));

    EXPECT_EQ("audio/mpeg", get("/song.mp3", alice_).header("content-type"));  // mapped as "MP3"
    // A file without an extension, and without any mapping, gets text/plain.
    EXPECT_EQ("text/plain", get("/noext", alice_).header("content-type"));
}

TEST_F(EndToEnd, AnswersErrorsWithTheSitesErrorPages) {
    startServer(settings_);
    // Forwarded to /errors/404.html, and the reply still carries 404, not the 200 of the page that
    // was served.
    const HttpReply forwarded = get("/nothing", alice_);
    EXPECT_EQ(404, forwarded.status);
    EXPECT_EQ("custom not found", forwarded.body);

    // A location that does not exist either: forwarded twice, then the message, still 404.
    const HttpReply missingPage = get("/music/nothing");
    EXPECT_EQ(404, missingPage.status);
    EXPECT_EQ("music not found", missingPage.body);

    // No error page for 404 exists at the plain site or in the shared XML. The reply is empty with
    // content-length 0 and the default HTML content type.
    const HttpReply bare = get("/plain/nothing");
    EXPECT_EQ(404, bare.status);
    EXPECT_EQ("", bare.body);
    EXPECT_EQ("0", bare.header("content-length"));
    EXPECT_EQ("text/html;charset=iso-8859-1", bare.header("content-type"));
}

TEST_F(EndToEnd, BasicSitesChallengeOrAdmitAnonymousUsers) {
    startServer(settings_);
    // The challenge body is the shared 401 message. A wrong password and an unknown user are
    // refused alike with 401.
    const HttpReply challenge = get("/");
    EXPECT_EQ(401, challenge.status);
    EXPECT_EQ("Basic Realm=\"Test Realm\"", challenge.header("www-authenticate"));
    EXPECT_EQ("need log-on", challenge.body);
    EXPECT_EQ(401, get("/", basicAuthorization("alice", "wrong")).status);
    EXPECT_EQ(401, get("/", basicAuthorization("nobody", "secret")).status);

    const HttpReply anonymous = get("/music/which.txt");
    EXPECT_EQ(200, anonymous.status);
    EXPECT_FALSE(sessionCookie(anonymous).empty());
    // On a site that admits guest, credentials that are sent are still checked. Wrong ones get 401
    // instead of a fall-back to the anonymous user.
    EXPECT_EQ(401, get("/music/which.txt", basicAuthorization("alice", "wrong")).status);
    EXPECT_TRUE(log_.contains("HttpSessionManager", "User \"guest\" (127.0.0.1) logged on"));
}

TEST_F(EndToEnd, RepeatedFailedLogOnsFromOneAddressAreRefusedWith429) {
    startServer(settings_);
    // Five failures, Basic and form alike, each logged with the name as sent and the address.
    EXPECT_EQ(401, get("/", basicAuthorization("alice", "wrong1")).status);
    EXPECT_EQ(401, get("/", basicAuthorization("alice", "wrong2")).status);
    EXPECT_EQ(401, get("/", basicAuthorization("mal\x01ory\\", "x")).status);
    EXPECT_EQ(302, post("/forms/auth/", "auth_username=alice&auth_password=wrong3").status);
    // The logged name escapes a control byte as \x01 and a backslash as \x5c, so the name as sent
    // cannot break the log line.
    EXPECT_EQ(1, log_.count("Authenticator", "Failed log-on of user \"mal\\x01ory\\x5c\" from 127.0.0.1"));
    EXPECT_EQ(3, log_.count("Authenticator", "Failed log-on of user \"alice\" from 127.0.0.1"));
    EXPECT_EQ(0, log_.count("Authenticator", "refused"));
    EXPECT_EQ(401, get("/", basicAuthorization("alice", "wrong4")).status);
    EXPECT_EQ(1, log_.count("Authenticator", "Log-on attempts from 127.0.0.1 refused for 60 seconds"));

    // Now even the right password is not checked from that address, by either way of logging on.
    const HttpReply refused = get("/", alice_);
    // Retry-After must lie between 1 and 60 seconds. The count of failures stays at 5 afterwards,
    // so refused attempts are not checked or logged as failures.
    EXPECT_EQ(429, refused.status);
    const int64_t retryAfter = std::atoll(refused.header("retry-after").c_str());
    EXPECT_GT(retryAfter, 0);
    EXPECT_LE(retryAfter, 60);
    EXPECT_EQ(429, post("/forms/auth/", "auth_username=alice&auth_password=secret").status);
    EXPECT_EQ(5, log_.count("Authenticator", "Failed log-on of user"));

    // The same user from another address logs on, and a session already open is not affected.
    EXPECT_EQ(200, get("/", alice_, "127.0.0.2").status);
    const std::string guid = formLogOn("127.0.0.3");
    EXPECT_EQ(200, get("/forms/page.txt", "Cookie: sessionguid=" + guid + "\r\n", "127.0.0.3").status);
}

TEST_F(EndToEnd, FormLogOnRedirectsWithTheSessionCookie) {
    startServer(settings_);
    // The login page itself is reachable without a session; otherwise the form could never be
    // shown.
    EXPECT_EQ("login form", get("/forms/login.html").body);

    const HttpReply challenge = get("/forms/page.txt");
    EXPECT_EQ(302, challenge.status);
    // An unauthenticated request is redirected to the site's login page, with the asked path as
    // target. The site's own root gets no target.
    EXPECT_EQ("/forms/login.html?target=/forms/page.txt", challenge.header("location"));
    EXPECT_EQ("/forms/login.html", get("/forms/").header("location"));  // the site's own root: no target

    // On success the reply redirects to auth_target and sets the session cookie. The next request
    // then proves the cookie with a 200.
    const HttpReply logOn = post("/forms/auth/", "auth_username=alice&auth_password=secret&auth_target=/forms/page.txt");
    EXPECT_EQ(302, logOn.status);
    EXPECT_EQ("/forms/page.txt", logOn.header("location"));
    const std::string guid = sessionCookie(logOn);
    ASSERT_FALSE(guid.empty()) << logOn.header("set-cookie");

    const HttpReply page = get("/forms/page.txt", "Cookie: sessionguid=" + guid + "\r\n");
    EXPECT_EQ(200, page.status);
    EXPECT_EQ("form page", page.body);

    // Targets off this server count as none.
    for (const std::string target : {"http://evil.example/", "//evil.example/", "/\\evil.example/",
                                     "/%0A/evil.example/", "/%0D%0A/evil.example/", "/%09/evil.example/"}) {
        // Each target could lead a browser off this server: an absolute URL, a network-path
        // reference, a backslash, or an encoded control character. Each is discarded, and the
        // redirect goes to the site path "/forms".
        SCOPED_TRACE(target);
        const HttpReply away = post("/forms/auth/", "auth_username=alice&auth_password=secret&auth_target=" + target);
        EXPECT_EQ("/forms", away.header("location"));
    }

    // A failed log-on redirects to the login page with "error" and the target, still
    // percent-encoded as sent (%26 stays %26). It sets no cookie, and without a target only
    // "?error" is added.
    const HttpReply failed = post("/forms/auth/", "auth_username=alice&auth_password=wrong&auth_target=/forms/a%26b.txt");
    EXPECT_EQ(302, failed.status);
    EXPECT_EQ("/forms/login.html?error&target=/forms/a%26b.txt", failed.header("location"));
    EXPECT_FALSE(failed.hasHeader("set-cookie"));
    EXPECT_EQ("/forms/login.html?error", post("/forms/auth/", "auth_username=nobody&auth_password=x").header("location"));
}

TEST_F(EndToEnd, AFormLogOnWithoutTargetOnASiteWithAnEmptyPathEndsAtTheTop) {
    // Only this site is written, so its empty path covers every URI.
    SiteXml top = site("top", "", "forms");
    top.authType = "form";
    top.authForm = "/login.html";
    writeSites({top});
    startServer(settings_);
    const HttpReply logOn = post("/auth/", "auth_username=alice&auth_password=secret");
    EXPECT_EQ(302, logOn.status);
    // Without a target, a successful log-on ends at the site path. For an empty path that is "/",
    // not an empty Location.
    EXPECT_EQ("/", logOn.header("location"));
    EXPECT_FALSE(sessionCookie(logOn).empty());
    EXPECT_EQ("/login.html", get("/").header("location"));  // the site path "/" carries no target
    EXPECT_EQ("/login.html?target=/page.txt", get("/page.txt").header("location"));
}

TEST_F(EndToEnd, ResumesASessionOnlyFromItsAddressAndPrefersTheParameter) {
    startServer(settings_);
    const std::string guid = formLogOn();
    ASSERT_FALSE(guid.empty());
    const std::string cookie = "Cookie: sessionguid=" + guid + "\r\n";

    EXPECT_EQ(200, get("/forms/page.txt", cookie).status);
    // The same cookie from another address is not resumed, so the client is sent to the login page
    // again.
    EXPECT_EQ(302, get("/forms/page.txt", cookie, "127.0.0.2").status);
    // The auth_sessionguid query parameter outranks the cookie in both directions: a good
    // parameter wins over a bogus cookie, and a bogus parameter defeats a good cookie.
    EXPECT_EQ(200, get("/forms/page.txt?auth_sessionguid=" + guid, "Cookie: sessionguid=bogus\r\n").status);
    EXPECT_EQ(302, get("/forms/page.txt?auth_sessionguid=bogus", cookie).status);
}

TEST_F(EndToEnd, EnforcesUserAddressAndServerSessionLimits) {
    // Each Basic request without a cookie opens a new session. The sessions below are bob at .1,
    // bob at .2, carol at .1 and alice at .1, which makes exactly 4.
    settings_.maxSessions = 4;
    startServer(settings_);
    const std::string bob = basicAuthorization("bob", "secret");
    EXPECT_EQ(200, get("/index.html", bob).status);
    const HttpReply second = get("/index.html", bob);
    EXPECT_EQ(403, second.status);
    EXPECT_EQ("too many", second.body);                       // 403.3 has its own page
    EXPECT_EQ(200, get("/index.html", bob, "127.0.0.2").status);  // one per address

    const std::string carol = basicAuthorization("carol", "secret");
    EXPECT_EQ(200, get("/index.html", carol).status);
    EXPECT_EQ(403, get("/index.html", carol, "127.0.0.2").status);  // one in all

    EXPECT_EQ(200, get("/index.html", alice_).status);  // the fourth session
    // A fifth session would exceed the server's 4, so the 403.1 page answers. The table still
    // holds 4 rows, because refused log-ons leave no session behind.
    const HttpReply full = get("/index.html", alice_);
    EXPECT_EQ(403, full.status);
    EXPECT_EQ("server full", full.body);
    EXPECT_EQ(4, sessionRows());
}

TEST_F(EndToEnd, RefusesDisabledUsersAndUsersTheRulesDeny) {
    startServer(settings_);
    // Dave gets the 403.2 page. Eve is refused by the root permission rule with the plain 403
    // page. Neither leaves a session row.
    const HttpReply disabled = get("/index.html", basicAuthorization("dave", "secret"));
    EXPECT_EQ(403, disabled.status);
    EXPECT_EQ("disabled", disabled.body);
    const HttpReply denied = get("/index.html", basicAuthorization("eve", "secret"));
    EXPECT_EQ(403, denied.status);
    EXPECT_EQ("forbidden", denied.body);
    EXPECT_EQ(0, sessionRows());
}

TEST_F(EndToEnd, KicksSessionsOfDeletedUsersAndLogsIt) {
    startServer(settings_);
    const std::string guid = formLogOn();
    const std::string cookie = "Cookie: sessionguid=" + guid + "\r\n";
    HttpSessionManager& sessions = HttpServer::instance()->getSessionManager();
    ASSERT_NE(nullptr, sessions.findSessionByGuid(guid));
    // After the kick, the log names the user and address, and the cookie no longer resumes, so the
    // form site redirects to log on.
    ASSERT_TRUE(sessions.kick(sessions.findSessionByGuid(guid)));
    EXPECT_TRUE(log_.contains("HttpSessionManager", "User \"alice\" (127.0.0.1) was kicked"));
    EXPECT_EQ(302, get("/forms/page.txt", cookie).status);

    const std::string again = formLogOn();
    User alice;
    ASSERT_TRUE(UserManager::instance()->findUserByGuid(kAliceGuid, &alice));
    // Removing alice's user ends her open session at its next use. The session is gone from the
    // manager, and the log names her guid because the user record no longer exists.
    ASSERT_TRUE(UserManager::instance()->removeUser(alice));
    EXPECT_EQ(302, get("/forms/page.txt", "Cookie: sessionguid=" + again + "\r\n").status);
    EXPECT_EQ(nullptr, sessions.findSessionByGuid(again));
    EXPECT_TRUE(log_.contains("HttpSessionManager", "User \"" + std::string(kAliceGuid) + "\" (127.0.0.1) was kicked"));
}

TEST_F(EndToEnd, IdleSessionsTimeOut) {
    // With a timeout of 1000, the idle session must be logged as timed out within the 5000 wait
    // and its row deleted.
    settings_.sessionTimeout = 1000;
    startServer(settings_);
    ASSERT_EQ(200, get("/index.html", alice_).status);
    EXPECT_TRUE(log_.waitFor("HttpSessionManager", "User \"alice\" (127.0.0.1) timed out", 5000));
    EXPECT_EQ(0, sessionRows());
}

TEST_F(EndToEnd, WritesOneAccessLogLinePerRequest) {
    startServer(settings_);
    get("/index.html?a=1", alice_);
    get("/x%0Ay%7F?c=%0D", alice_);  // forwarded to the error page; the line names what was asked
    get("/index.html?Auth_SessionGuid=g&auth%5Fpassword=p%26q&auth_username=alice", alice_);  // no secrets
    // Each line holds date, time, client address, user guid, method, path, query and status, ended
    // by CRLF. The path and query are logged still percent-encoded as asked, even after forwarding
    // to the error page. Values of auth_sessionguid and auth_password become "*" whatever their
    // case, and even with the underscore encoded as %5F, while auth_username is kept.
    const std::string log = readFile(home_.path() + "/logs/access.log");
    const std::regex lines(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 127\\.0\\.0\\.1 " + std::string(kAliceGuid) +
        " GET /index\\.html a=1 200\r\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 127\\.0\\.0\\.1 [0-9a-f-]{36} GET /x%0Ay%7F c=%0D 404\r\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 127\\.0\\.0\\.1 [0-9a-f-]{36}"
        " GET /index\\.html Auth_SessionGuid=\\*&auth%5Fpassword=\\*&auth_username=alice 200\r\n");
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

TEST_F(EndToEnd, SendFileRefusesOverQuotaAndCountsWhatWasSent) {
    startServer(settings_);
    const std::string frank = basicAuthorization("frank", "secret");
    // Without ?allowcaching, sendFile marks the reply as not to be cached; Last-Modified is still
    // sent. The 2000 bytes are added to frank's count for today.
    const HttpReply small = get("/send/small.bin", frank);
    EXPECT_EQ(200, small.status);
    EXPECT_EQ(std::string(2000, 's'), small.body);
    EXPECT_EQ("2000", small.header("content-length"));
    EXPECT_EQ("no-store,no-cache,must-revalidate,max-age=0", small.header("cache-control"));
    EXPECT_EQ("no-cache", small.header("pragma"));
    EXPECT_EQ("-1000", small.header("expires"));
    EXPECT_TRUE(small.hasHeader("last-modified"));
    EXPECT_EQ(2000, todayBytes(kFrankGuid));

    // With allowcaching, no no-cache headers are sent, and an ETag is sent for revalidation.
    const HttpReply cached = get("/send/small.bin?allowcaching", alice_);
    EXPECT_EQ(200, cached.status);
    for (const char* name : {"cache-control", "pragma", "expires"}) EXPECT_FALSE(cached.hasHeader(name));
    // Caching allowed: the file's own date and tag, for revalidation.
    EXPECT_TRUE(cached.hasHeader("etag"));
    EXPECT_NE(small.header("last-modified"), "");

    // An empty file is answered 200 without Content-Length. Alice's count stays at the 2000 bytes
    // of the cached file, so nothing is added for it.
    const HttpReply empty = get("/send/empty.bin", alice_);
    EXPECT_EQ(200, empty.status);
    EXPECT_FALSE(empty.hasHeader("content-length"));
    EXPECT_EQ(2000, todayBytes(kAliceGuid));  // the cached file only

    // Frank may download 100000 bytes a day and has 2000 of them behind him.
    writeHomeFile("www/send/over.bin", std::string(98001, 'o'));
    const HttpReply over = get("/send/over.bin", frank);
    EXPECT_EQ(403, over.status);
    EXPECT_EQ("quota", over.body);
    EXPECT_EQ(2000, todayBytes(kFrankGuid));
}

TEST_F(EndToEnd, AnswersSingleByteRangesOfPlainFilesAndStreams) {
    // Each request below is Basic without a cookie, so it opens its own session. That is 2 URIs
    // times 18 requests, 36 in all.
    settings_.maxSessions = 100;  // every request below logs on anew
    startServer(settings_);
    const std::string content = rangedContent();
    struct Case {
        const char* what;
        std::string headers;
        int status;
        int64_t first;   // of the body within the file; -1: no body
        int64_t length;
        std::string contentRange;
    } cases[] = {
        {"no range", "", 200, 0, 1000, ""},
        {"first bytes", "Range: bytes=0-99\r\n", 206, 0, 100, "bytes 0-99/1000"},
        {"a middle range", "Range: bytes=500-599\r\n", 206, 500, 100, "bytes 500-599/1000"},
        {"the last n bytes", "Range: bytes=-100\r\n", 206, 900, 100, "bytes 900-999/1000"},
        {"from an offset to the end", "Range: bytes=990-\r\n", 206, 990, 10, "bytes 990-999/1000"},
        {"an end beyond the file", "Range: BYTES=995-5000\r\n", 206, 995, 5, "bytes 995-999/1000"},
        {"more than the file from the end", "Range: bytes=-5000\r\n", 206, 0, 1000, "bytes 0-999/1000"},
        {"beyond the end", "Range: bytes=1000-\r\n", 416, -1, 0, "bytes */1000"},
        {"an empty suffix", "Range: bytes=-0\r\n", 416, -1, 0, "bytes */1000"},
        {"not well formed", "Range: bytes=abc\r\n", 200, 0, 1000, ""},
        {"backwards", "Range: bytes=9-1\r\n", 200, 0, 1000, ""},
        {"another unit", "Range: items=0-1\r\n", 200, 0, 1000, ""},
        {"two ranges", "Range: bytes=0-9,20-29\r\n", 200, 0, 1000, ""},
        {"If-Range with another tag", "Range: bytes=0-99\r\nIf-Range: W/\"1-2\"\r\n", 200, 0, 1000, ""},
        {"If-Range with another date", "Range: bytes=0-99\r\nIf-Range: Thu, 01 Jan 1998 00:00:00 GMT\r\n", 200, 0, 1000, ""},
    };
    // Each case runs against the static file and against the sendFile stream, which must agree on
    // Accept-Ranges and every range.
    for (const char* uri : {"/ranged.bin", "/send/ranged.bin?allowcaching"}) {
        const HttpReply plain = get(uri, alice_);
        ASSERT_EQ(200, plain.status) << uri;
        EXPECT_EQ("bytes", plain.header("accept-ranges")) << uri;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(uri) + ": " + c.what);
            const HttpReply reply = get(uri, alice_ + c.headers);
            EXPECT_EQ(c.status, reply.status);
            EXPECT_EQ(c.contentRange, reply.header("content-range"));
            if (c.first < 0) {
                EXPECT_EQ("", reply.body);
                EXPECT_EQ("0", reply.header("content-length"));
            } else {
                EXPECT_TRUE(content.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)) == reply.body)
                    << reply.body.substr(0, 80);
                EXPECT_EQ(std::to_string(c.length), reply.header("content-length"));
            }
        }
        // The validators the client got make "If-Range" hold.
        for (const std::string& validator : {plain.header("etag"), plain.header("last-modified")}) {
            const HttpReply part = get(uri, alice_ + "Range: bytes=10-19\r\nIf-Range: " + validator + "\r\n");
            EXPECT_EQ(206, part.status) << uri << " with If-Range " << validator;
            EXPECT_EQ(content.substr(10, 10), part.body);
        }
    }
}

TEST_F(EndToEnd, PlainFilesAndCacheableStreamsAnswer304ToACurrentCopy) {
    settings_.maxSessions = 100;
    startServer(settings_);
    const HttpReply first = get("/index.html", alice_);
    const std::string etag = first.header("etag");
    const std::string date = first.header("last-modified");
    // The tag is weak, beginning W/". The cases below resend it unchanged.
    ASSERT_EQ(0u, etag.find("W/\""));
    ASSERT_FALSE(date.empty());
    struct Case {
        const char* what;
        std::string uri;
        std::string headers;
        int status;
    } cases[] = {
        {"the tag", "/index.html", "If-None-Match: " + etag + "\r\n", 304},
        {"one of several tags", "/index.html", "If-None-Match: \"x\", " + etag + "\r\n", 304},
        {"any tag", "/index.html", "If-None-Match: *\r\n", 304},
        {"the date", "/index.html", "If-Modified-Since: " + date + "\r\n", 304},
        {"another tag wins over the date", "/index.html",
         "If-None-Match: \"x\"\r\nIf-Modified-Since: " + date + "\r\n", 200},
        {"an older date", "/index.html", "If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n", 200},
        {"a date that is no date", "/index.html", "If-Modified-Since: yesterday\r\n", 200},
        {"a stream that allows caching", "/send/small.bin?allowcaching", "If-None-Match: *\r\n", 304},
        {"a stream that does not", "/send/small.bin", "If-None-Match: *\r\nIf-Modified-Since: " + date + "\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = get(c.uri, alice_ + c.headers);
        EXPECT_EQ(c.status, reply.status);
        // A 304 has no body but still carries the ETag, so the client can keep validating its
        // copy.
        if (c.status == 304) {
            EXPECT_EQ("", reply.body);
            EXPECT_FALSE(reply.header("etag").empty());
        } else {
            EXPECT_FALSE(reply.body.empty());
        }
    }
}

TEST_F(EndToEnd, AQuotaThatRefusesTheWholeFileAdmitsARangeThatFits) {
    startServer(settings_);
    const std::string frank = basicAuthorization("frank", "secret");
    // Frank may download 100000 bytes a day.
    writeHomeFile("www/send/over.bin", std::string(99001, 'o'));
    ASSERT_EQ(200, get("/send/small.bin", frank).status);
    EXPECT_EQ(403, get("/send/over.bin", frank).status);
    const HttpReply part = get("/send/over.bin", frank + "Range: bytes=1000-1999\r\n");
    EXPECT_EQ(206, part.status);
    EXPECT_EQ(std::string(1000, 'o'), part.body);
    EXPECT_EQ(3000, todayBytes(kFrankGuid));
}

TEST_F(EndToEnd, AClientThatLeavesAFastTransferIsCountedForWhatItGot) {
    startServer(settings_);
    // 48 MiB is far more than the socket buffers hold. After the client reads about 1 MiB and
    // closes, most of the file can never have been sent.
    constexpr size_t kLarge = 48u << 20;
    writeHomeFile("www/send/large.bin", std::string(kLarge, 'l'));
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /send/large.bin HTTP/1.1\r\nHost: localhost\r\n" + alice_ + "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t received = 0;
    char buffer[65536];
    while (received < (1u << 20)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received += static_cast<size_t>(got);
    }
    ::close(fd);
    ASSERT_GE(received, 1u << 20);

    int64_t counted = 0;
    // The count appears only after the server notices the closed connection. Polling runs up to
    // 200 times 25 ms, about 5 seconds.
    for (int i = 0; i < 200 && counted <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        counted = todayBytes(kAliceGuid);
    }
    // What the socket buffers held beyond what the client read counts too, but not the rest.
    EXPECT_GE(counted, static_cast<int64_t>(received) - 4096);
    // Counting the whole file would be 48 MiB. Less than half shows that only what was sent is
    // counted.
    EXPECT_LT(counted, static_cast<int64_t>(kLarge) / 2);
}

TEST_F(EndToEnd, ThrottlingHoldsATransferNearTheUsersLimit) {
    startServer(settings_);
    // 80 KB at 32 KB/s takes about 2.5 seconds; only the lower bound is asserted.
    const auto start = std::chrono::steady_clock::now();
    const HttpReply reply = get("/send/big.bin", basicAuthorization("frank", "secret"));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(kBigFile, reply.body.size());
    EXPECT_GE(seconds, 1.5);
}

TEST_F(EndToEnd, AClientThatLeavesMidTransferFreesItsWorkerAndIsCountedForWhatItGot) {
    // With one worker, the later request can only be answered once the abandoned transfer has
    // given up that worker.
    settings_.maxWorkers = 1;
    startServer(settings_);
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /send/big.bin HTTP/1.1\r\nHost: localhost\r\n" + basicAuthorization("frank", "secret") + "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[4096];
    // Reading at least 8192 bytes makes sure the throttled transfer has started before the client
    // leaves.
    while (received.size() < 8192) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    ASSERT_GE(received.size(), 8192u);

    // The only worker is free again long before the throttled transfer could have ended.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(200, get("/index.html", alice_).status);
    // Finishing in under 2 seconds shows the worker was released early; the rest of the 81920
    // bytes at frank's rate would take longer.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);

    const int64_t counted = todayBytes(kFrankGuid);
    // Frank is counted for more than nothing and for less than the 81920-byte file, so only the
    // part already sent is counted.
    EXPECT_GT(counted, 0);
    EXPECT_LT(counted, static_cast<int64_t>(kBigFile));
}

TEST_F(EndToEnd, TheSessionCookieIsSecureUnderTls) {
    useTls(settings_);
    // useTls can fail with a fatal assertion, for example when it cannot set up TLS. The test then
    // stops before starting the server.
    if (HasFatalFailure()) return;
    startServer(settings_);
    const HttpReply reply =
        tlsExchange(port_, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n" + alice_ + "\r\n");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("root index", reply.body);
    EXPECT_EQ(0u, reply.header("set-cookie").find("sessionguid="));
    // Under TLS, the session cookie gains "; Secure" after the usual attributes.
    EXPECT_NE(std::string::npos, reply.header("set-cookie").find(";path=/; HttpOnly; SameSite=Lax; Secure"));
    EXPECT_TRUE(log_.contains("HttpServer", "Server started. IP address: 127.0.0.1, Port: " + std::to_string(port_) +
                                                ", SSL enabled"));

    // A client that kept its session skips the full handshake on its next connections: TLS 1.3
    // and 1.2 clients alike.
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n" + alice_ + "\r\n";
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        TlsSession session;
        session.maxVersion = version;
        ASSERT_EQ(200, tlsExchange(port_, request, &session).status);
        // The first connection of each TlsSession makes a full handshake and stores a session. The
        // next two connections reuse it, and each must report that it resumed.
        EXPECT_FALSE(session.lastResumed);
        ASSERT_NE(nullptr, session.session);
        for (int i = 0; i < 2; ++i) {
            const HttpReply again = tlsExchange(port_, request, &session);
            EXPECT_EQ(200, again.status);
            EXPECT_EQ("root index", again.body);
            EXPECT_TRUE(session.lastResumed) << "connection " << i + 2 << " made a full handshake";
        }
    }
}

TEST(BandwidthMeterTest, RatesOverOneSecondWindows) {
    // The meter's window starts at time 5000. add takes a byte count and the current millisecond
    // clock; update only reports the rate and may open a new window.
    BandwidthMeter meter(5000);
    meter.add(2048, 5000);  // nothing in the window yet: rate 0
    EXPECT_EQ(0, meter.rate());
    meter.add(2048, 6000);  // 2048 bytes in 1000 ms
    EXPECT_EQ(2, meter.rate());
    EXPECT_EQ(4096u, meter.total());
    meter.update(6001);  // 4096 bytes in 1001 ms, then a new window
    EXPECT_EQ(4, meter.rate());
    // The window opened at 6001 holds no bytes by 6002, so the rate reads 0.
    meter.update(6002);
    EXPECT_EQ(0, meter.rate());
    meter.add(10240, 6002);
    meter.update(6011);  // 10240 bytes in the 10 ms since the window began
    EXPECT_EQ(1048, meter.rate());

    BandwidthMeter wrapping(4294967000u);  // the millisecond clock wraps within the window
    // 2^32 - 4294967000 = 296, and 296 + 704 = 1000. The second add therefore comes 1000 ms into
    // the window despite the wrap, and 2048 bytes yield the same rate 2 as the first window.
    wrapping.add(2048, 4294967000u);
    wrapping.add(2048, 704);
    EXPECT_EQ(2, wrapping.rate());
}
