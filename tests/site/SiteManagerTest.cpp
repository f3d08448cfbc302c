/*
 * Tests the site manager. It reads conf/sites.xml into an ordered list of sites and matches a
 * request uri to the site whose path is the longest whole-segment prefix. It merges the shared
 * site.xml with each site's own _private/site.xml and writes the list back with save. Each test
 * first creates a TempHome and then uses relative paths such as conf/sites.xml, site.xml and www/.
 * The helpers build sites.xml from site elements, so each test states only the sites it needs. The
 * save test loads the UserManager singleton before the sites, and after loading, a permission
 * naming a guid it does not know is gone.
 */
#include "site/SiteManager.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "security/User.h"
#include "security/UserManager.h"
#include "support/TempDir.h"

namespace {
// Every file the tests write starts with this declaration, and the save test checks that it comes
// back unchanged at offset 0.
const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>\n";

// The root defaults to empty text, so most sites in these tests have an empty root element.
std::string siteElement(const std::string& name, const std::string& path, const std::string& root = "") {
    return "<site><name>" + name + "</name><root>" + root + "</root><path>" + path + "</path></site>";
}

// Replaces conf/sites.xml as a whole, so the loaded sites are exactly those passed in, in the same
// order.
void writeSites(const std::string& sites) { writeFile("conf/sites.xml", kDeclaration + ("<sites>" + sites + "</sites>")); }

// Gives '(none)' for a null result, so a failed EXPECT_EQ shows a readable name instead of
// dereferencing null.
std::string nameOf(const std::shared_ptr<Site>& site) { return site ? site->getName() : "(none)"; }
}  // namespace

TEST(SiteManager, FindsTheSiteWithTheLongestPathPrefix) {
    TempHome home;
    // Paths are written with and without leading or trailing slashes. Loading gives each one a
    // leading slash and drops the trailing one, as getSite(1) shows with "music/" becoming
    // "/music", so "docs" and "docs-again" both end up at "/docs".
    writeSites(siteElement("all", "") + siteElement("music", "music/") + siteElement("docs", "/docs") +
               siteElement("docs-again", "/docs/") + siteElement("deep", "/music/live"));
    SiteManager sites;
    // load returns 0 when the file was read.
    ASSERT_EQ(0, sites.load());
    ASSERT_EQ(5u, sites.getSiteCount());
    EXPECT_EQ("/music", sites.getSite(1)->getPath());

    // Matching works on whole path segments and is case-sensitive. "/musical" and "/Music/a.mp3"
    // fall back to the empty path of "all", and "/music/lively" goes to "music" because "live" is
    // not a whole segment of it.
    const struct {
        const char* uri;
        const char* site;
    } cases[] = {
        {"/music/a.mp3", "music"},
        {"/music", "music"},
        {"/music/", "music"},
        {"/musical", "all"},
        {"/", "all"},
        {"/Music/a.mp3", "all"},
        {"/music/live/1.mp3", "deep"},
        {"/music/lively", "music"},
        {"/docs/x.html", "docs"},  // two sites with one path: the first in the file
    };
    // The uri is streamed on failure to show which case broke.
    for (const auto& c : cases) EXPECT_EQ(c.site, nameOf(sites.findSite(c.uri))) << c.uri;

    // Names match exactly, so "Docs" differs in case and finds nothing.
    EXPECT_EQ("docs-again", nameOf(sites.findSiteByName("docs-again")));
    EXPECT_EQ(nullptr, sites.findSiteByName("Docs"));
    // An index one past the last site gives null rather than failing.
    EXPECT_EQ(nullptr, sites.getSite(5));
}

TEST(SiteManager, FindsNoSiteOutsideEveryPath) {
    TempHome home;
    writeSites(siteElement("music", "/music"));
    SiteManager sites;
    ASSERT_EQ(0, sites.load());
    // Without a site at the empty path there is no fallback, so "/" and "/musical/a.mp3", which
    // only shares characters with "/music", both yield null.
    EXPECT_EQ(nullptr, sites.findSite("/"));
    EXPECT_EQ(nullptr, sites.findSite("/musical/a.mp3"));
}

// The home's site.xml applies first; the site's own file refines it: a repeated default document
// moves to its place in the second file, an error page replaces the one with its code.
TEST(SiteManager, MergesTheSharedSiteXmlWithTheSitesOwn) {
    TempHome home;
    // The shared file has three default documents, error pages for 404 and 403, and an extension
    // written in capitals as MP3.
    writeFile("site.xml", std::string(kDeclaration) +
                              "<site><defaultDocuments><defaultDocument>index.html</defaultDocument>"
                              "<defaultDocument>index.htm</defaultDocument><defaultDocument>default.htm</defaultDocument>"
                              "</defaultDocuments><errorPages>"
                              "<errorPage><errorCode>404</errorCode><message>gone</message></errorPage>"
                              "<errorPage><errorCode>403</errorCode><message>no</message></errorPage>"
                              "</errorPages><mimeMappings>"
                              "<mimeMapping><extension>html</extension><mimeType>text/html</mimeType></mimeMapping>"
                              "<mimeMapping><extension>MP3</extension><mimeType>audio/mpeg</mimeType></mimeMapping>"
                              "</mimeMappings></site>");
    // The site's own file lives in the _private folder under its root. Its empty defaultDocument
    // adds nothing, and the error page without an errorCode is not kept.
    writeFile("www/_private/site.xml",
              std::string(kDeclaration) +
                  "<site><defaultDocuments><defaultDocument>index.htm</defaultDocument><defaultDocument />"
                  "<defaultDocument>home.html</defaultDocument></defaultDocuments><errorPages>"
                  "<errorPage><errorCode>404</errorCode><location>/errors/404.html</location></errorPage>"
                  "<errorPage><message>no code, no page</message></errorPage>"
                  "</errorPages><mimeMappings>"
                  "<mimeMapping><extension>ogg</extension><mimeType>audio/ogg</mimeType></mimeMapping>"
                  "</mimeMappings></site>");
    // Root "www/" leads to the file written above, while the root "elsewhere" has no site.xml, so
    // "plain" gets only the shared settings.
    writeSites(siteElement("own", "", "www/") + siteElement("plain", "/plain", "elsewhere"));
    SiteManager sites;
    ASSERT_EQ(0, sites.load());

    const auto own = sites.getSite(0);
    // Shared [index.html, index.htm, default.htm] merged with own [index.htm, empty, home.html]:
    // index.htm leaves its shared place and is added again after default.htm, then home.html
    // follows.
    EXPECT_EQ((std::vector<std::string>{"index.html", "default.htm", "index.htm", "home.html"}), own->getDefaultDocuments());
    // The replaced 404 now comes after 403, so a replacement is appended rather than put in the
    // old place. Its message is empty because the site's entry gives only a location.
    ASSERT_EQ(2u, own->getErrorPages().size());
    EXPECT_EQ("403", own->getErrorPages()[0].errorCode);
    EXPECT_EQ("404", own->getErrorPages()[1].errorCode);
    EXPECT_EQ("", own->findErrorPage(404, 0)->message);
    EXPECT_EQ("/errors/404.html", own->findErrorPage(404, 0)->location);
    // Extension lookup ignores case on both sides: MP3 in the file matches "mp3", and "ogg" in the
    // file matches "OGG".
    EXPECT_EQ("audio/mpeg", own->getMimeType("mp3"));
    EXPECT_EQ("audio/ogg", own->getMimeType("OGG"));
    EXPECT_EQ("text/html", own->getMimeType("html"));

    // A site without a file of its own has the shared settings alone.
    const auto plain = sites.getSite(1);
    EXPECT_EQ((std::vector<std::string>{"index.html", "index.htm", "default.htm"}), plain->getDefaultDocuments());
    EXPECT_EQ("gone", plain->findErrorPage(404, 0)->message);
    // An extension with no mapping falls back to text/plain.
    EXPECT_EQ("text/plain", plain->getMimeType("ogg"));
}

TEST(SiteManager, SkipsAnUnreadableSiteXml) {
    TempHome home;
    // The shared file is truncated and is skipped, so only the site's own default document remains
    // and load still returns 0.
    writeFile("site.xml", "<site><defaultDocuments>");
    writeFile("www/_private/site.xml", std::string(kDeclaration) +
                                           "<site><defaultDocuments><defaultDocument>a.html</defaultDocument>"
                                           "</defaultDocuments></site>");
    writeSites(siteElement("own", "", "www"));
    SiteManager sites;
    ASSERT_EQ(0, sites.load());
    EXPECT_EQ((std::vector<std::string>{"a.html"}), sites.getSite(0)->getDefaultDocuments());
    EXPECT_TRUE(boost::filesystem::exists("site.xml"));  // not ours to move: it is never written
}

TEST(SiteManager, SavesWhatItLoadedAndKeepsTheRestOfTheFile) {
    TempHome home;
    // Only ann's guid is known to the user manager; the 99999999 guid used in one permission is
    // not.
    writeFile("conf/users.xml", std::string(kDeclaration) +
                                    "<users><user><guid>11111111-2222-3333-4444-555555555555</guid>"
                                    "<name>ann</name></user></users>");
    UserManager::createInstance();
    ASSERT_EQ(0, UserManager::instance()->load());

    // The input holds a comment before the root, a path without a leading slash, a root with a
    // trailing slash, a permission with empty guids, a nameless option, and a second site whose
    // anonymousAccess is "TRUE".
    writeFile("conf/sites.xml",
              std::string(kDeclaration) +
                  "<!-- kept -->\n<sites><site>"
                  "<name>Main</name><root>www/</root><path>main/</path>"
                  "<anonymousAccess>true</anonymousAccess><anonymousUserGuid>11111111-2222-3333-4444-555555555555"
                  "</anonymousUserGuid><authForm>/login.zuna</authForm><authRealm>Home</authRealm>"
                  "<authType>form</authType><accessLogger><path>logs/access-%Y.log</path></accessLogger>"
                  "<permissions>"
                  "<permission><userGuid></userGuid><groupGuid></groupGuid><remoteAddress>192.168.*.*</remoteAddress>"
                  "<allowed>true</allowed></permission>"
                  "<permission><userGuid>99999999-0000-0000-0000-000000000000</userGuid><groupGuid /><remoteAddress />"
                  "<allowed>false</allowed></permission>"
                  "<permission><userGuid>11111111-2222-3333-4444-555555555555</userGuid><groupGuid /><remoteAddress />"
                  "<allowed>false</allowed></permission>"
                  "</permissions>"
                  "<options><option name=\"theme\">dark</option><option>nameless</option></options>"
                  "</site><site><name>Other</name><anonymousAccess>TRUE</anonymousAccess></site></sites>");
    {
        // The first manager lives inside this block, so the reload below goes through a separate
        // instance that only sees what was saved.
        SiteManager sites;
        ASSERT_EQ(0, sites.load());
        const auto main = sites.getSite(0);
        EXPECT_EQ("Main", main->getName());
        EXPECT_EQ("www", main->getRoot());
        EXPECT_EQ("/main", main->getPath());
        EXPECT_TRUE(main->isAnonymousAccess());
        EXPECT_EQ("form", main->getAuthType());
        ASSERT_NE(nullptr, main->getAccessLogger());
        EXPECT_EQ("logs/access-%Y.log", main->getAccessLogger()->getPattern());
        ASSERT_EQ(2u, main->getPermissions().size());  // the unknown user's rule is gone
        // The option without a name attribute is not kept.
        EXPECT_EQ((std::vector<std::string>{"theme"}), main->getOptionNames());

        const auto other = sites.getSite(1);
        EXPECT_FALSE(other->isAnonymousAccess());  // only the exact text "true" is true
        // A site with no authType is given "basic".
        EXPECT_EQ("basic", other->getAuthType());
        // A site without an accessLogger element has no logger.
        EXPECT_EQ(nullptr, other->getAccessLogger());

        // Run-time changes that are saved, and one that is not.
        main->setOption("albums", "grid");
        // Index 0 is the rule with only an address, so removing it leaves ann's deny rule as the
        // only permission.
        main->removePermission(0);
        main->setAttribute("visits", "3");
        ASSERT_EQ(0, sites.save());
    }

    const std::string saved = readFile("conf/sites.xml");
    // The declaration is written at the very start, and the comment outside the sites element
    // survives the save.
    EXPECT_EQ(0u, saved.find("<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>"));
    EXPECT_NE(std::string::npos, saved.find("<!-- kept -->"));
    // Neither the dropped rule's guid nor the unsaved attribute reaches the file.
    EXPECT_EQ(std::string::npos, saved.find("99999999"));
    EXPECT_EQ(std::string::npos, saved.find("visits"));
    // Children in their fixed order.
    const char* order[] = {"<name>Main", "<root>", "<path>", "<anonymousAccess>", "<anonymousUserGuid>",
                           "<authForm>", "<authRealm>", "<authType>", "<accessLogger>", "<permissions>", "<options>"};
    // Each tag is searched from where the previous one was found, so the loop fails if any child
    // is missing or out of order.
    size_t at = 0;
    for (const char* tag : order) {
        const size_t found = saved.find(tag, at);
        ASSERT_NE(std::string::npos, found) << tag << " after offset " << at;
        at = found;
    }

    // A fresh manager reads the saved file to prove the round trip.
    SiteManager again;
    ASSERT_EQ(0, again.load());
    ASSERT_EQ(2u, again.getSiteCount());
    const auto main = again.getSite(0);
    EXPECT_EQ("/main", main->getPath());
    EXPECT_EQ("www", main->getRoot());
    EXPECT_TRUE(main->isAnonymousAccess());
    EXPECT_EQ("11111111-2222-3333-4444-555555555555", main->getAnonymousUserGuid());
    EXPECT_EQ("/login.zuna", main->getAuthForm());
    EXPECT_EQ("Home", main->getAuthRealm());
    EXPECT_EQ("form", main->getAuthType());
    EXPECT_EQ("logs/access-%Y.log", main->getAccessLogger()->getPattern());
    const auto permissions = main->getPermissions();
    ASSERT_EQ(1u, permissions.size());
    EXPECT_EQ("11111111-2222-3333-4444-555555555555", permissions[0].userGuid);
    EXPECT_FALSE(permissions[0].allowed);
    EXPECT_EQ("dark", main->getOption("theme").value());
    EXPECT_EQ("grid", main->getOption("albums").value());
    EXPECT_FALSE(main->getAttribute("visits").has_value());
    EXPECT_EQ("Other", again.getSite(1)->getName());

    // The kept rule refuses ann wherever she is.
    User ann;
    ASSERT_TRUE(UserManager::instance()->findUserByGuid("11111111-2222-3333-4444-555555555555", &ann));
    // With the 192.168.*.* rule removed, only ann's deny rule is left, so she is refused even from
    // that range.
    EXPECT_FALSE(main->checkPermission(ann, "192.168.1.2"));
    // Releases the singleton created at the start of the test.
    UserManager::destroyInstance();
}

TEST(SiteManager, KeepsAnUnreadableSitesXmlAside) {
    TempHome home;
    // Truncated XML makes load return 0 with no sites and move the file aside under a name
    // beginning "sites.xml.unreadable-".
    writeFile("conf/sites.xml", "<sites><site><name>cut");
    SiteManager sites;
    EXPECT_EQ(0, sites.load());
    EXPECT_EQ(0u, sites.getSiteCount());
    EXPECT_EQ(nullptr, sites.findSite("/"));

    std::vector<std::string> aside;
    // Only the name's prefix is checked, together with the rule that exactly one such file holds
    // the original bytes.
    for (boost::filesystem::directory_iterator it("conf"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind("sites.xml.unreadable-", 0) == 0) aside.push_back(name);
    }
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ("<sites><site><name>cut", readFile("conf/" + aside[0]));

    // Saving writes an empty sites root to sites.xml and leaves the copy set aside untouched.
    EXPECT_EQ(0, sites.save());
    EXPECT_EQ("<sites><site><name>cut", readFile("conf/" + aside[0]));
    EXPECT_NE(std::string::npos, readFile("conf/sites.xml").find("<sites />"));
}

TEST(SiteManager, ReportsAFileThatCannotBeWritten) {
    TempHome home;
    SiteManager sites;
    // With the parent folder missing, load still returns 0 because there is nothing to read, while
    // save returns 1 because the file cannot be written.
    sites.setFileName("missing-folder/sites.xml");
    EXPECT_EQ(0, sites.load());
    EXPECT_EQ(1, sites.save());
}

// The shipped default site: the whole URL space from the webroot folder, form log-on through its
// own page, everybody who logs on admitted, the interface's security headers, and the shared
// site.xml's settings.
TEST(SiteManager, LoadsTheShippedDefaultSite) {
    TempHome home;
    const std::string dist = ZUNACAST_DIST;
    // The shipped sites.xml, site.xml and start page are copied into the temporary home, so
    // loading finds them at their usual relative places.
    writeFile("conf/sites.xml", readFile(dist + "/conf/sites.xml"));
    writeFile("site.xml", readFile(dist + "/site.xml"));
    writeFile("webroot/index.zuna", readFile(dist + "/webroot/index.zuna"));
    SiteManager sites;
    ASSERT_EQ(0, sites.load());
    ASSERT_EQ(1u, sites.getSiteCount());
    // The shipped site's empty path makes it the fallback for every uri.
    const auto site = sites.findSite("/anything/at/all");
    ASSERT_NE(nullptr, site);
    EXPECT_EQ("", site->getPath());
    EXPECT_EQ("form", site->getAuthType());
    EXPECT_EQ("/logon.zuna", site->getAuthForm());
    EXPECT_TRUE(boost::filesystem::is_regular_file(dist + "/webroot/logon.zuna"));
    EXPECT_EQ("nosniff", site->getOption("responseHeader.X-Content-Type-Options").value_or(""));
    EXPECT_EQ("same-origin", site->getOption("responseHeader.Referrer-Policy").value_or(""));
    EXPECT_EQ(0u, site->getOption("responseHeader.Content-Security-Policy").value_or("").find("default-src 'self'"));
    EXPECT_FALSE(site->isAnonymousAccess());
    ASSERT_EQ(1u, site->getPermissions().size());
    EXPECT_TRUE(site->getPermissions()[0].allowed);
    // getSitePath("/") plus the default document, mapped through getFilePath, must reach the
    // copied index.zuna.
    EXPECT_TRUE(boost::filesystem::is_regular_file(site->getFilePath(site->getSitePath("/") + "index.zuna")));

    EXPECT_EQ((std::vector<std::string>{"index.html", "index.htm", "index.zuna"}), site->getDefaultDocuments());
    // Each listed code, the 403 sub-codes included, needs an inline HTML message and no redirect
    // location.
    for (const char* code : {"401", "403", "403.1", "403.2", "403.3", "403.4", "404", "500"}) {
        bool found = false;
        for (const ErrorPage& page : site->getErrorPages()) {
            if (page.errorCode != code) continue;
            found = true;
            EXPECT_EQ(0u, page.message.find("<html>")) << code;
            EXPECT_EQ("", page.location) << code;
        }
        EXPECT_TRUE(found) << code;
    }
    // Each common type needs a mapping of its own rather than the text/plain fallback, which "txt"
    // still gets below.
    for (const char* extension : {"html", "css", "js", "json", "png", "jpg", "svg", "mp3", "m4a", "flac", "ogg",
                                  "opus", "wav", "mp4", "webm", "mkv", "pdf"}) {
        EXPECT_NE("text/plain", site->getMimeType(extension)) << extension;
    }
    EXPECT_EQ("audio/mpeg", site->getMimeType("MP3"));
    EXPECT_EQ("text/plain", site->getMimeType("txt"));
    // Every audio format the indexer reads, as browsers know them.
    const std::pair<const char*, const char*> audio[] = {
        {"flac", "audio/flac"}, {"m4a", "audio/mp4"}, {"m4b", "audio/mp4"}, {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"}, {"opus", "audio/opus"}, {"wma", "audio/x-ms-wma"}, {"wav", "audio/wav"},
        {"aif", "audio/aiff"}, {"aiff", "audio/aiff"}, {"ape", "audio/x-ape"}, {"wv", "audio/x-wavpack"},
        {"mpc", "audio/x-musepack"}};
    for (const auto& type : audio) EXPECT_EQ(type.second, site->getMimeType(type.first)) << type.first;
}
