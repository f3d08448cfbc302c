// Page translation on its own: the script a page becomes, without running it.
#include <gtest/gtest.h>

#include <memory>

#include "http/HttpServerRequest.h"
#include "script/PageTranslator.h"
#include "site/Site.h"

namespace {

// One row of the translation table: `name` labels the generated test, `page` is the page source
// and `script` is the exact text `translate` must produce for it.
struct TranslateCase {
    const char* name;
    std::string page;
    std::string script;
};

// gtest looks up this `PrintTo` overload, so a failing case is printed by its name rather than by
// its page bytes.
void PrintTo(const TranslateCase& c, std::ostream* os) { *os << c.name; }

class TranslateTable : public ::testing::TestWithParam<TranslateCase> {};

// No request is given, which is enough while a page holds no include directive. The whole script
// must match, so separators, spacing and escaping are all checked character by character.
TEST_P(TranslateTable, BecomesExactlyThisScript) {
    const TranslateCase& c = GetParam();
    std::string script;
    // `translate` reports failure by returning false; the ASSERT stops the case there, so a failed
    // translation never reaches the comparison.
    ASSERT_TRUE(PageTranslator(nullptr).translate(c.page, script));
    EXPECT_EQ(script, c.script) << "page: " << c.page;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TranslateTable,
    ::testing::Values(
        TranslateCase{"NoBlock", "plain text", "response.write(\"plain text\");"},
        TranslateCase{"Empty", "", ""},
        TranslateCase{"LiteralCodeLiteral", "a\nb<? x(); ?>c", "response.write(\"a\\nb\");\r\n x(); response.write(\"c\");"},
        TranslateCase{"EscapesOnlyBackslashQuoteCrLf", "\\\"\r\n\t'", "response.write(\"\\\\\\\"\\r\\n\t'\");"},
        TranslateCase{"XmlDeclarationIsCode", "<?xml version?>", "xml version"},
        TranslateCase{"QuestionMarkTakesTheEndMark", "<? a ?" "?> b ?>c", " a ?" "?> b response.write(\"c\");"},
        TranslateCase{"QuestionMarkLastCharacter", "<? a ?", " a ?"},
        TranslateCase{"UnterminatedCodeEnds", "<? a", " a"},
        TranslateCase{"CountsEveryLineFeedOfTheLiteral", "\n\n<?x?>", "response.write(\"\\n\\n\");\r\n\r\nx"}),
    [](const ::testing::TestParamInfo<TranslateCase>& info) { return std::string(info.param.name); });

// A `"<?@"` directive left open at the end of the page is still handled as a directive, so its
// failure makes `translate` return false instead of being dropped.
TEST(PageTranslator, DirectiveOpenAtTheEndIsStillProcessed) {
    std::string script;
    // Without a request every include fails, so an unterminated include fails the page...
    EXPECT_FALSE(PageTranslator(nullptr).translate("a<?@ include file=\"x.zuna\"", script));
    // ...and an unterminated unknown directive too.
    EXPECT_FALSE(PageTranslator(nullptr).translate("<?@ other", script));
}

// `resolveSitePath` turns an include path into a file under the site root. A relative path starts
// from the request's directory below the site path (`"/music/dir/page.zuna"` gives `"dir"`), while
// a path starting with `"/"` starts from the root itself.
TEST(PageTranslator, SitePathRule) {
    auto site = std::make_shared<Site>();
    site->setPath("/music");
    site->setRoot("/srv/root");
    HttpServerRequest request;
    // `parseHead` returns an HTTP status; 200 means the request head parsed.
    ASSERT_EQ(200, request.parseHead("GET /music/dir/page.zuna HTTP/1.1\r\nHost: h\r\n\r\n"));
    request.setSite(site, site->getPath(), site->getRoot());

    struct Case {
        std::string path;
        bool resolves;
        std::string file;
    };
    // An empty path, any `".."` segment (leading, inner or trailing) and any backslash are
    // refused. `"..x"` is an ordinary name and resolves like any other.
    const Case cases[] = {
        {"x.zuna", true, "/srv/root/dir/x.zuna"},
        {"sub/x.zuna", true, "/srv/root/dir/sub/x.zuna"},
        {"/x.zuna", true, "/srv/root/x.zuna"},
        {"", false, ""},
        {"../x.zuna", false, ""},
        {"a/../x.zuna", false, ""},
        {"a/..", false, ""},
        {"..x/y.zuna", true, "/srv/root/dir/..x/y.zuna"},
        {"a\\x.zuna", false, ""},
    };
    // The output file is compared only when resolution succeeds; what it holds after a refusal is
    // not part of the rule.
    for (const Case& c : cases) {
        std::string file;
        EXPECT_EQ(c.resolves, PageTranslator::resolveSitePath(&request, c.path, file)) << c.path;
        if (c.resolves) {
            EXPECT_EQ(file, c.file) << c.path;
        }
    }

    // A request path without a "/" gives the empty directory.
    HttpServerRequest bare;
    ASSERT_EQ(200, bare.parseHead("GET /music HTTP/1.1\r\nHost: h\r\n\r\n"));
    bare.setSite(site, site->getPath(), site->getRoot());
    std::string file;
    // Traced: the request path `"/music"` leaves no directory below the site path, so `"x.zuna"`
    // lands directly under `"/srv/root"`.
    EXPECT_TRUE(PageTranslator::resolveSitePath(&bare, "x.zuna", file));
    EXPECT_EQ(file, "/srv/root/x.zuna");

    // Without a site, or with a site without a root, nothing resolves.
    HttpServerRequest siteless;
    // This request never had `setSite` called, so even an absolute path is refused.
    EXPECT_FALSE(PageTranslator::resolveSitePath(&siteless, "/x.zuna", file));
    // A default-constructed `Site` has no root, and `setSite` is handed that empty root.
    auto rootless = std::make_shared<Site>();
    HttpServerRequest onRootless;
    ASSERT_EQ(200, onRootless.parseHead("GET /x.zuna HTTP/1.1\r\nHost: h\r\n\r\n"));
    onRootless.setSite(rootless, rootless->getPath(), rootless->getRoot());
    EXPECT_FALSE(PageTranslator::resolveSitePath(&onRootless, "/x.zuna", file));
}

}  // namespace
