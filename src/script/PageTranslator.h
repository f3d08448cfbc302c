#pragma once

#include <string>
#include <vector>

#include "script/PageFile.h"

class HttpServerRequest;

// One include directive met while translating: the path it gave, the file that path named and the
// version of that file that was read (the missing stamp when it could not be opened).
struct PageInclude {
    std::string givenPath;
    std::string filePath;
    PageStamp stamp;
};

// Turns a page (literal text with "<? code ?>" blocks and "<?@ include file="..." ?>" directives)
// into one script. Literal text becomes response.write statements followed by the line breaks it
// held, so the script keeps the page's line numbers. Includes are resolved against the request's
// site, relative paths against the directory of the request's site path, at any nesting level.
class PageTranslator {
public:
    // Includes nest at most this deep; a deeper one (a page that includes itself) fails the page.
    static constexpr int kMaxIncludeDepth = 16;

    // `request` (not owned) may be null: every include then fails. With `includes` (not owned),
    // each include directive that named a file is listed there, nested ones included.
    explicit PageTranslator(const HttpServerRequest* request, std::vector<PageInclude>* includes = nullptr)
        : request_(request), includes_(includes) {}

    // Appends the script of `page` to `output`; false when a directive failed.
    bool translate(const std::string& page, std::string& output);

    // Maps a script-given path to a file through the request's site: relative paths are taken
    // from the directory of the request's site path. False without a site or a site root, for an
    // empty path, a backslash or a ".." segment.
    static bool resolveSitePath(const HttpServerRequest* request, const std::string& path, std::string& filePath);

private:
    bool translate(const std::string& page, std::string& output, int depth);
    bool processDirective(const std::string& directive, std::string& expansion, int depth);

    const HttpServerRequest* const request_;  // not owned
    std::vector<PageInclude>* const includes_;  // not owned, may be null
    bool tooDeep_ = false;  // set once an include nests too deep; fails every enclosing level
};
