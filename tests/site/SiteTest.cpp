/*
 * Tests Site's static normalisers for mount paths and roots, and one Site instance per test for
 * its mappings. A Site maps request URIs to site paths and to files under its root, looks up MIME
 * types ignoring case, and finds error pages by exact status and sub-status. It also keeps named
 * options and attributes apart, and holds permission rules edited by index. No test shares state
 * with another.
 */
#include "site/Site.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// One row of a normalisation table: the input and the exact string the normaliser must return for
// it.
struct Case {
    const char* given;
    const char* expected;
};
}  // namespace

TEST(Site, NormalisesPathAndRoot) {
    // Paths gain a leading "/" when it is missing and lose one trailing "/". So "music/" becomes
    // "/music", "/music//" keeps one slash, and "", "/" and "//" all come out empty.
    const Case paths[] = {
        {"", ""},
        {"/", ""},
        {"//", ""},
        {"music", "/music"},
        {"music/", "/music"},
        {"/music/", "/music"},
        {"/music", "/music"},
        {"/a/b/", "/a/b"},
        {"/music//", "/music/"},  // only one trailing "/" goes
    };
    // Streaming the input into the failure message names the failing row, since the table rows
    // carry no names of their own.
    for (const Case& c : paths) EXPECT_EQ(c.expected, Site::normalizePath(c.given)) << "path '" << c.given << "'";

    // Roots get no leading "/" and lose one trailing "/", but a lone "/" stays "/". A root of "/"
    // is kept, while a path of "/" becomes empty.
    const Case roots[] = {
        {"", ""},
        {"/", "/"},
        {"webroot", "webroot"},
        {"webroot/", "webroot"},
        {"/srv/www/", "/srv/www"},
        {"/srv/www//", "/srv/www/"},
    };
    for (const Case& c : roots) EXPECT_EQ(c.expected, Site::normalizeRoot(c.given)) << "root '" << c.given << "'";
}

TEST(Site, MapsUrisToSitePathsAndFiles) {
    // With no path set, the site spans every URI: the site path equals the URI, and a file path is
    // the root plus that URI.
    Site whole;
    whole.setRoot("webroot/");
    EXPECT_EQ("/", whole.getSitePath("/"));
    EXPECT_EQ("/docs/a.html", whole.getSitePath("/docs/a.html"));
    EXPECT_EQ("webroot/docs/a.html", whole.getFilePath(whole.getSitePath("/docs/a.html")));
    // The private settings file sits at "_private/site.xml" under the normalised root.
    EXPECT_EQ("webroot/_private/site.xml", whole.getPrivateSettingsFile());

    Site music;
    // setPath normalises "music/" to "/music", and getSitePath strips that prefix. "/music/a.mp3"
    // gives "/a.mp3", and "/music" itself gives "".
    music.setPath("music/");
    music.setRoot("/srv/music");
    EXPECT_EQ("/music", music.getPath());
    EXPECT_EQ("/a.mp3", music.getSitePath("/music/a.mp3"));
    EXPECT_EQ("", music.getSitePath("/music"));
    EXPECT_EQ("/srv/music/a.mp3", music.getFilePath("/a.mp3"));
    // covers matches the path only at a segment boundary. "/music" and "/music/" match, but
    // "/musical" shares the prefix without a "/" after it.
    EXPECT_TRUE(music.covers("/music"));
    EXPECT_TRUE(music.covers("/music/"));
    EXPECT_FALSE(music.covers("/musical"));
    EXPECT_FALSE(music.covers("/Music/a.mp3"));  // paths compare with case

    // Without a root a site has no files, rather than the whole file system.
    Site rootless;
    // Even an absolute URI yields "" when no root is set, and so does the private settings file.
    EXPECT_EQ("", rootless.getFilePath("/etc/passwd"));
    EXPECT_EQ("", rootless.getPrivateSettingsFile());
}

TEST(Site, FindsMimeTypesIgnoringCaseInKeyOrder) {
    Site site;
    // Keys are stored as given and matched without case, so "MP3" serves "mp3" and "Mp3".
    site.setMimeMapping("MP3", "audio/mpeg");
    site.setMimeMapping("Html", "text/html");
    site.setMimeMapping("ogg", "audio/ogg");
    site.setMimeMapping("OGG", "application/ogg");  // "OGG" sorts before "ogg": it wins

    EXPECT_EQ("audio/mpeg", site.getMimeType("mp3"));
    EXPECT_EQ("audio/mpeg", site.getMimeType("Mp3"));
    EXPECT_EQ("text/html", site.getMimeType("HTML"));
    EXPECT_EQ("application/ogg", site.getMimeType("ogg"));
    // An unmapped extension, including the empty one, falls back to "text/plain".
    EXPECT_EQ("text/plain", site.getMimeType("flac"));
    EXPECT_EQ("text/plain", site.getMimeType(""));

    // The empty extension can be mapped like any other, and the mapping then replaces the
    // fallback.
    site.setMimeMapping("", "application/octet-stream");
    EXPECT_EQ("application/octet-stream", site.getMimeType(""));
}

TEST(Site, FindsTheErrorPageOfExactlyTheStatusAndSubStatus) {
    Site site;
    site.setErrorPage({"403", "forbidden", ""});
    site.setErrorPage({"403.2", "disabled", ""});
    site.setErrorPage({"404", "", "/errors/404.html"});

    // Lookup is exact: 403.3 does not fall back to "403", and 404.1 does not fall back to "404".
    const struct {
        int status;
        int subStatus;
        const char* message;  // null: no page
    } cases[] = {
        {403, 0, "forbidden"}, {403, 2, "disabled"}, {403, 3, nullptr}, {404, 0, ""}, {404, 1, nullptr}, {500, 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto page = site.findErrorPage(c.status, c.subStatus);
        SCOPED_TRACE(Site::errorKey(c.status, c.subStatus));
        // ASSERT ends the loop at the first mismatch, so a wrong presence is not followed by a
        // confusing message check.
        ASSERT_EQ(c.message != nullptr, page.has_value());
        if (page) {
            EXPECT_EQ(c.message, page->message);
        }
    }
    EXPECT_EQ("/errors/404.html", site.findErrorPage(404, 0)->location);
    // A sub-status of 0 is left out of the key, and any other is appended after a dot.
    EXPECT_EQ("403.4", Site::errorKey(403, 4));
    EXPECT_EQ("404", Site::errorKey(404, 0));
}

TEST(Site, KeepsOptionsAndAttributesByName) {
    Site site;
    EXPECT_FALSE(site.getOption("theme").has_value());
    site.setOption("theme", "dark");
    site.setOption("albums", "");
    // Setting a name again replaces its value rather than adding a second entry.
    site.setOption("theme", "light");
    EXPECT_EQ("light", site.getOption("theme").value());
    EXPECT_EQ("", site.getOption("albums").value());  // present though empty
    // Names come back sorted, not in insertion order: "theme" was set first but lists second.
    EXPECT_EQ((std::vector<std::string>{"albums", "theme"}), site.getOptionNames());
    site.removeOption("albums");
    // Removing a name that was never set is silently ignored.
    site.removeOption("never-set");
    EXPECT_EQ((std::vector<std::string>{"theme"}), site.getOptionNames());

    site.setAttribute("visits", "1");
    EXPECT_EQ("1", site.getAttribute("visits").value());
    EXPECT_FALSE(site.getAttribute("theme").has_value());  // options and attributes are apart
    site.removeAttribute("visits");
    EXPECT_TRUE(site.getAttributeNames().empty());
}

TEST(Site, EditsPermissionRulesByPosition) {
    Site site;
    site.addPermission({"", "", "", true});
    site.addPermission({"u1", "", "10.*.*.*", false});
    // Index 1 exists among two rules, so the update succeeds. Index 2 is one past the end, so
    // update and remove both return false and change nothing.
    EXPECT_TRUE(site.updatePermission(1, {"u2", "", "", false}));
    EXPECT_FALSE(site.updatePermission(2, {}));
    EXPECT_FALSE(site.removePermission(2));
    ASSERT_EQ(2u, site.getPermissions().size());
    EXPECT_EQ("u2", site.getPermissions()[1].userGuid);
    // Removing index 0 shifts the later rule down to index 0.
    EXPECT_TRUE(site.removePermission(0));
    ASSERT_EQ(1u, site.getPermissions().size());
    EXPECT_EQ("u2", site.getPermissions()[0].userGuid);
}
