// The seam of the image library (libvips): nothing else includes it.
#include "imaging/ImageCodec.h"

#include <vips/vips.h>

#include <cstring>
#include <mutex>

#include "core/LogManager.h"

namespace imaging {
namespace {

constexpr const char* kCategory = "ImageCodec";

// The loaders admitted: the picture formats tags and folders hold. Everything else libvips could
// open (documents, scientific formats, formats read through other large libraries) is refused.
const char* formatOfLoader(const char* loader) {
    if (!loader) return nullptr;
    static const std::pair<const char*, const char*> kLoaders[] = {
        {"VipsForeignLoadJpegBuffer", "jpeg"}, {"VipsForeignLoadPngBuffer", "png"},
        {"VipsForeignLoadWebpBuffer", "webp"}, {"VipsForeignLoadNsgifBuffer", "gif"}};
    for (const auto& [name, format] : kLoaders)
        if (std::strcmp(loader, name) == 0) return format;
    return nullptr;
}

// libvips reports warnings (a cut file, say) through GLib's log; they belong in the server log at
// debug level, not on standard error.
void logVipsMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    LOG_DEBUG(kCategory, "%s", message ? message : "");
}

bool ready() {
    static std::once_flag once;
    static bool initialized = false;
    std::call_once(once, [] {
        if (VIPS_INIT("zunacast") != 0) return;
        // Loaders built on large general libraries stay off even if asked for by name.
        vips_block_untrusted_set(TRUE);
        // No operation cache: it would keep decoded pictures of outside input in memory.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // One picture at a time per caller: the HTTP workers already give the parallelism.
        vips_concurrency_set(1);
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          logVipsMessage, nullptr);
        initialized = true;
    });
    return initialized;
}

// libvips's error text, cleared for the next call.
std::string takeError(const char* fallback) {
    char* text = vips_error_buffer_copy();
    std::string error = text && *text ? text : fallback;
    g_free(text);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    return error;
}

struct ImageRef {
    VipsImage* image = nullptr;
    ~ImageRef() {
        if (image) g_object_unref(image);
    }
};

bool probeAdmitted(const void* data, size_t size, ImageInfo& info, std::string& error) {
    if (!ready()) {
        error = "the image library could not start";
        return false;
    }
    if (!data || size == 0) {
        error = "no picture data";
        return false;
    }
    const char* format = formatOfLoader(vips_foreign_find_load_buffer(data, size));
    if (!format) {
        vips_error_clear();
        error = "not a JPEG, PNG, WebP or GIF picture";
        return false;
    }
    // Opening reads the header only; pixels are decoded when something asks for them.
    ImageRef header;
    header.image = vips_image_new_from_buffer(data, size, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header.image) {
        error = takeError("unreadable picture header");
        return false;
    }
    info.width = vips_image_get_width(header.image);
    info.height = vips_image_get_height(header.image);
    info.format = format;
    if (info.width <= 0 || info.height <= 0) {
        error = "picture without pixels";
        return false;
    }
    return true;
}

}  // namespace

bool probe(const void* data, size_t size, ImageInfo& info, std::string& error) {
    return probeAdmitted(data, size, info, error);
}

bool thumbnail(const void* data, size_t size, int box, EncodedImage& out, std::string& error, int64_t maxPixels) {
    ImageInfo info;
    if (!probeAdmitted(data, size, info, error)) return false;
    if (static_cast<int64_t>(info.width) * info.height > maxPixels) {
        error = "picture of " + std::to_string(info.width) + "x" + std::to_string(info.height) + " pixels is over the limit";
        return false;
    }
    if (box < 1) box = 1;
    // The loader shrinks while decoding where the format allows it (JPEG, WebP), so a large
    // picture costs little memory; a cut or damaged file is an error, not a half-grey picture.
    ImageRef scaled;
    if (vips_thumbnail_buffer(const_cast<void*>(data), size, &scaled.image, box, "height", box, "size", VIPS_SIZE_DOWN,
                              "option_string", "fail_on=error", nullptr) != 0) {
        error = takeError("the picture could not be scaled");
        return false;
    }
    void* buffer = nullptr;
    size_t length = 0;
    const bool alpha = vips_image_hasalpha(scaled.image);
    const int result = alpha ? vips_pngsave_buffer(scaled.image, &buffer, &length, "strip", TRUE, nullptr)
                             : vips_jpegsave_buffer(scaled.image, &buffer, &length, "Q", 85, "strip", TRUE,
                                                    "optimize_coding", TRUE, nullptr);
    if (result != 0) {
        error = takeError("the picture could not be encoded");
        return false;
    }
    out.mimeType = alpha ? "image/png" : "image/jpeg";
    out.data.assign(static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + length);
    out.width = vips_image_get_width(scaled.image);
    out.height = vips_image_get_height(scaled.image);
    g_free(buffer);
    return true;
}

bool encode(const unsigned char* pixels, int width, int height, int bands, const std::string& format,
            std::vector<unsigned char>& out) {
    if (!ready() || !pixels || width <= 0 || height <= 0 || (bands != 3 && bands != 4)) return false;
    if (format != "jpeg" && format != "png" && format != "webp") return false;
    ImageRef image;
    image.image = vips_image_new_from_memory(pixels, static_cast<size_t>(width) * height * bands, width, height, bands,
                                             VIPS_FORMAT_UCHAR);
    if (!image.image) return false;
    void* buffer = nullptr;
    size_t length = 0;
    const std::string suffix = format == "jpeg" ? ".jpg" : "." + format;
    if (vips_image_write_to_buffer(image.image, suffix.c_str(), &buffer, &length, nullptr) != 0) {
        vips_error_clear();
        return false;
    }
    out.assign(static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + length);
    g_free(buffer);
    return true;
}

}  // namespace imaging
