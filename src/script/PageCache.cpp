/*
 * Keeps each thread's compiled page scripts in a list ordered by most recent use, and decides for
 * each request whether a cached stencil can be reused. compile looks the page up by path and name,
 * and a hit moves it to the front. It reuses the stencil only when the page and every include have
 * settled stamps that still match. Otherwise it translates the page again and compiles only when
 * the translated text differs from the cached text. A failed read, translation or compilation
 * drops the entry.
 */
#include "script/PageCache.h"

bool CompiledPage::isSettled() const {
    if (!stamp.isSettled()) return false;
    for (const PageInclude& include : includes) {
        if (!include.stamp.isSettled()) return false;
    }
    return true;
}

bool CompiledPage::isCurrent(const PageStamp& pageStamp, const HttpServerRequest* request) const {
    if (pageStamp != stamp) return false;
    std::string filePath;
    for (const PageInclude& include : includes) {
        // Each include is resolved again for this request, because a relative path depends on the
        // request's site path; naming another file or finding another stamp makes the page stale.
        if (!PageTranslator::resolveSitePath(request, include.givenPath, filePath) || filePath != include.filePath ||
            PageFile::stampOf(filePath) != include.stamp)
            return false;
    }
    return true;
}

CompiledPage* PageCache::find(const std::string& filePath, const std::string& fileName) {
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        if (it->filePath == filePath && it->fileName == fileName) {
            // splice relinks the node without copying it, so the list order tracks recency and the
            // returned pointer stays valid.
            pages_.splice(pages_.begin(), pages_, it);
            return &pages_.front();
        }
    }
    return nullptr;
}

CompiledPage& PageCache::add(const std::string& filePath, const std::string& fileName) {
    // With 32 pages held, the least recently used one at the back is evicted before the new one
    // goes in front.
    if (pages_.size() >= kMaxPages) pages_.pop_back();
    pages_.emplace_front();
    pages_.front().filePath = filePath;
    pages_.front().fileName = fileName;
    return pages_.front();
}

void PageCache::remove(const CompiledPage* page) {
    pages_.remove_if([page](const CompiledPage& each) { return &each == page; });
}

PageCache::Compiled PageCache::compile(JSContext* cx, PageFile& file, const HttpServerRequest* request,
                                       const std::string& fileName, RefPtr<JS::Stencil>& stencil) {
    CompiledPage* page = find(file.getPath(), fileName);
    // An unsettled stamp could hide a change made within the same clock tick, so the page is
    // translated again; the source comparison below then skips recompiling when nothing really
    // changed.
    if (page && page->isSettled() && page->isCurrent(file.getStamp(), request)) {
        stencil = page->stencil;
        return Compiled::kReady;
    }

    std::string text;
    std::string source;
    std::vector<PageInclude> includes;
    if (!file.readAll(text) || !PageTranslator(request, &includes).translate(text, source)) {
        if (page) remove(page);
        return Compiled::kParsingError;
    }
    if (!page || page->source != source) {
        const std::u16string wide = widenPageBytes(source);
        JS::CompileOptions options(cx);
        options.setFileAndLine(fileName.c_str(), 1);
        JS::SourceText<char16_t> sourceText;
        if (!sourceText.init(cx, wide.data(), wide.size(), JS::SourceOwnership::Borrowed)) return Compiled::kScriptError;
        RefPtr<JS::Stencil> compiled = JS::CompileGlobalScriptToStencil(cx, options, sourceText);
        if (!compiled) {
            if (page) remove(page);
            return Compiled::kScriptError;
        }
        if (!page) page = &add(file.getPath(), fileName);
        page->source = std::move(source);
        page->stencil = std::move(compiled);
    }
    // Stamps and includes are refreshed even when the source is unchanged, so that once they
    // settle a later request can take the fast path above.
    page->stamp = file.getStamp();
    page->includes = std::move(includes);
    stencil = page->stencil;
    return Compiled::kReady;
}

std::u16string widenPageBytes(const std::string& source) {
    std::u16string wide(source.size(), u'\0');
    // The cast to unsigned char keeps byte 0xE9 as U+00E9 instead of sign-extending it to 0xFFE9.
    for (size_t i = 0; i < source.size(); ++i) wide[i] = static_cast<unsigned char>(source[i]);
    return wide;
}
