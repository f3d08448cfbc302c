// Fuzz target: the translation of a script page into a script, include directives included. The
// page runs against a site whose root holds a fixed small set of pages to include (nested, missing,
// failing and self-including ones). A page without blocks must come out as one write statement
// that gives the page back.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "http/HttpServerRequest.h"
#include "script/PageTranslator.h"
#include "site/Site.h"

namespace {

void write(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::string root;

void removeRoot() { boost::filesystem::remove_all(root); }

// A site at /s whose pages live in a temporary folder, removed when the process exits.
const HttpServerRequest& request() {
    static HttpServerRequest* request = [] {
        char folder[] = "/tmp/zuna-fuzz-page-XXXXXX";
        if (!::mkdtemp(folder)) std::abort();
        root = folder;
        std::atexit(removeRoot);
        boost::filesystem::create_directories(root + "/dir/sub");
        write(root + "/dir/x.zuna", "x<?@ include file=\"y.zuna\" ?>x<? x(); ?>");
        write(root + "/dir/y.zuna", "\"y\"\r\n<?@include file=\"/top.zuna\"?>");
        write(root + "/top.zuna", "<? top ?" "?> ?>top\\");
        write(root + "/self.zuna", "<?@ include file=\"/self.zuna\" ?>");
        write(root + "/dir/bad.zuna", "<?@ exclude file=\"x.zuna\" ?>");
        write(root + "/dir/sub/z.zuna", "<?@ include file=\"sub/z.zuna\" ?>z");
        auto site = std::make_shared<Site>();
        site->setPath("/s");
        site->setRoot(root);
        auto* made = new HttpServerRequest;
        if (made->parseHead("GET /s/dir/page.zuna HTTP/1.1\r\nHost: h\r\n\r\n") != 200) std::abort();
        made->setSite(site, site->getPath(), site->getRoot());
        return made;
    }();
    return *request;
}

// The text a write statement of the translator writes, or false when `script` is not one.
bool unescapeWrite(const std::string& script, std::string& text) {
    const std::string head = "response.write(\"", tail = "\");";
    if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
        script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string body = script.substr(head.size(), script.size() - head.size() - tail.size());
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '"' || body[i] == '\n' || body[i] == '\r') return false;  // would end the string
        if (body[i] != '\\') {
            text += body[i];
            continue;
        }
        if (++i == body.size()) return false;
        switch (body[i]) {
            case '\\': text += '\\'; break;
            case '"': text += '"'; break;
            case 'r': text += '\r'; break;
            case 'n': text += '\n'; break;
            default: return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string page(reinterpret_cast<const char*>(data), size);
    std::string script;
    const bool translated = PageTranslator(&request()).translate(page, script);

    if (page.find("<?") == std::string::npos) {
        std::string text;
        if (!translated || (page.empty() ? !script.empty() : !unescapeWrite(script, text) || text != page)) {
            std::fprintf(stderr, "a page without blocks became another text: %s\n", script.c_str());
            std::abort();
        }
    }
    return 0;
}
