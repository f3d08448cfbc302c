#pragma once

// The compiled pages of one thread. Included by the library's sources only (it names SpiderMonkey
// types).
#include <list>
#include <string>
#include <vector>

#include "script/JsHost.h"
#include "script/PageFile.h"
#include "script/PageTranslator.h"

class HttpServerRequest;

// A page's compiled script, kept by the thread that compiled it and run again while neither the
// page nor any file it includes has changed.
struct CompiledPage {
    std::string filePath;  // the page file
    std::string fileName;  // the name that errors report
    PageStamp stamp;       // the version of the page that was translated
    std::vector<PageInclude> includes;
    std::string source;  // the translation, which tells an unchanged result after a change of stamps
    RefPtr<JS::Stencil> stencil;

    // Whether the stamps alone can tell that nothing changed.
    bool isSettled() const;
    // True when the page and every include are still the versions translated, each include path
    // naming the same file for `request` as it did then.
    bool isCurrent(const PageStamp& pageStamp, const HttpServerRequest* request) const;
};

// The most recently used first, up to kMaxPages.
class PageCache {
public:
    static constexpr size_t kMaxPages = 32;

    enum class Compiled { kParsingError, kScriptError, kReady };

    // The compiled script of `file` for this request: the cached one when the page and its includes
    // are unchanged, else a new translation, compiled again only when its text changed. A script
    // error is left pending on `cx`.
    Compiled compile(JSContext* cx, PageFile& file, const HttpServerRequest* request, const std::string& fileName,
                     RefPtr<JS::Stencil>& stencil);

    void clear() { pages_.clear(); }

private:
    CompiledPage* find(const std::string& filePath, const std::string& fileName);
    CompiledPage& add(const std::string& filePath, const std::string& fileName);
    void remove(const CompiledPage* page);

    std::list<CompiledPage> pages_;
};

// Page bytes are Latin-1 to the engine: one character per byte.
std::u16string widenPageBytes(const std::string& source);
