// The indexer object of pages: the metadata and embedded pictures of one media file, read with the
// index's metadata mappings. MetadataImage objects share the picture they show.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "imaging/Thumbnailer.h"
#include "media/Indexer.h"
#include "media/MetadataReader.h"
#include "media/TagLibReader.h"
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "script/JsUtilities.h"

namespace {

using ImageRef = std::shared_ptr<const MetadataImage>;

const JSClass kIndexerClass = {"Indexer", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                               JS_NULL_OBJECT_OPS};
const JSClass kImageClass = {"MetadataImage", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                             JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// Only regular files are read: a FIFO or device named like a media file would block the reader.
bool isRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && !error;
}

// The path argument of an Indexer method; false with the invalid usage raised otherwise.
bool pathArgument(JSContext* cx, const JS::CallArgs& args, std::string& path) {
    if (!jshost::thisOf(args, &kIndexerClass)) return jshost::invalidUsage(cx, args);
    return jshost::stringArgument(cx, args, 0, path);
}

// The pictures embedded in the file's tags, in the reader's order; an empty array when there are none.
bool readMetadataImages(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string path;
    if (!pathArgument(cx, args, path)) return false;
    std::vector<ImageRef> images;
    Indexer* indexer = Indexer::instance();
    if (indexer && isRegularFile(path)) {
        std::vector<MetadataImage> read;
        indexer->readMetadata(path, nullptr, &read);
        for (MetadataImage& image : read) images.push_back(std::make_shared<const MetadataImage>(std::move(image)));
    }
    return jshost::returnRecords(cx, args, images, [](JSContext* context, const ImageRef& image) {
        JS::RootedObject object(context, jshost::newHostObject(context, HostClassId::kMetadataImage));
        if (object) jshost::attachNative<ImageRef>(object, image);
        return object.get();
    });
}

// The metadata columns the readers set for the file (mdTitle and the rest), each as text; an
// empty object for a file they cannot read.
bool readMetadata(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string path;
    if (!pathArgument(cx, args, path)) return false;
    MetadataMap values;
    Indexer* indexer = Indexer::instance();
    if (indexer && isRegularFile(path)) indexer->readMetadata(path, &values, nullptr);
    JS::RootedObject result(cx, JS_NewPlainObject(cx));
    if (!result) return false;
    JS::RootedValue value(cx);
    for (const auto& [column, text] : values) {
        JSString* string = jshost::newByteString(cx, text);
        if (!string) return false;
        value.setString(string);
        if (!JS_SetProperty(cx, result, column.c_str(), value)) return false;
    }
    args.rval().setObject(*result);
    return true;
}

// A picture file (cover.jpg beside the tracks, say) as a MetadataImage, so a page answers it the
// way it answers an embedded one; undefined for anything but a regular JPEG, PNG, GIF or WebP file
// within the size an embedded picture may have.
bool readImageFile(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string path;
    if (!pathArgument(cx, args, path)) return false;
    args.rval().setUndefined();
    static const std::pair<const char*, const char*> kTypes[] = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".gif", "image/gif"}, {".webp", "image/webp"}};
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* mimeType = nullptr;
    for (const auto& [suffix, type] : kTypes)
        if (extension == suffix) mimeType = type;
    std::error_code error;
    if (!mimeType || !isRegularFile(path)) return true;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size == 0 || size >= TagLibReader::kMaxPictureBytes) return true;
    auto picture = std::make_shared<MetadataImage>();
    picture->mimeType = mimeType;
    picture->data.resize(static_cast<size_t>(size));
    std::ifstream file(path, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(picture->data.data()), static_cast<std::streamsize>(size))) return true;
    JS::RootedObject object(cx, jshost::newHostObject(cx, HostClassId::kMetadataImage));
    if (!object) return jshost::returnObject(cx, args, nullptr);
    jshost::attachNative<ImageRef>(object, std::move(picture));
    args.rval().setObject(*object);
    return true;
}

// A MetadataImage scaled to fit within size x size pixels (never enlarged; the size is brought
// into 16..2048), made once and then taken from the picture cache; null when the picture cannot be
// decoded or is refused (unknown format, over the pixel limit, damaged).
bool scaleImage(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!jshost::thisOf(args, &kIndexerClass) || args.length() < 2 || !args[0].isObject() || !args[1].isNumber())
        return jshost::invalidUsage(cx, args);
    JS::RootedObject original(cx, &args[0].toObject());
    if (JS::GetClass(original) != &kImageClass) return jshost::invalidUsage(cx, args);
    ImageRef* source = jshost::nativeOf<ImageRef>(original);
    int32_t size = 0;
    if (!source || !*source || !JS::ToInt32(cx, args[1], &size)) return jshost::invalidUsage(cx, args);
    args.rval().setNull();
    const MetadataImage& picture = **source;
    if (picture.data.empty()) return true;

    Thumbnailer& thumbnailer = Thumbnailer::instance();
    // The bound follows the setting without a restart.
    ConfigManager* config = ConfigManager::instance();
    if (config && config->has(Settings::kPictureCacheSize.key))
        thumbnailer.setMaxBytes(static_cast<uint64_t>(std::max(0, config->getInt(Settings::kPictureCacheSize.key))) << 20);
    Thumbnailer::Picture scaled;
    std::string error;
    if (!thumbnailer.thumbnail(picture.data.data(), picture.data.size(), size, scaled, error)) {
        LOG_DEBUG("JsIndexer", "Picture not scaled [%s]", error.c_str());
        return true;
    }
    auto result = std::make_shared<MetadataImage>();
    result->mimeType = std::move(scaled.mimeType);
    result->data = std::move(scaled.data);
    JS::RootedObject object(cx, jshost::newHostObject(cx, HostClassId::kMetadataImage));
    if (!object) return false;
    jshost::attachNative<ImageRef>(object, std::move(result));
    args.rval().setObject(*object);
    return true;
}

// The picture of `this`; raises the invalid usage when it is no MetadataImage.
const MetadataImage* image(JSContext* cx, const JS::CallArgs& args) {
    JSObject* object = jshost::thisOf(args, &kImageClass);
    ImageRef* image = jshost::nativeOf<ImageRef>(object);
    if (!image || !*image) {
        jshost::invalidUsage(cx, args);
        return nullptr;
    }
    return image->get();
}

// The picture's bytes, one character each (for binaryWrite); null without data.
bool getData(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const MetadataImage* picture = image(cx, args);
    if (!picture) return false;
    if (picture->data.empty()) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, std::string(picture->data.begin(), picture->data.end()));
}

bool getMimeType(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const MetadataImage* picture = image(cx, args);
    return picture && jshost::returnBytes(cx, args, picture->mimeType);
}

bool getSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const MetadataImage* picture = image(cx, args);
    if (!picture) return false;
    args.rval().setNumber(static_cast<double>(picture->size()));
    return true;
}

const JSFunctionSpec kIndexerMethods[] = {
    JS_FN("readMetadataImages", readMetadataImages, 1, 0),
    JS_FN("readMetadata", readMetadata, 1, 0),
    JS_FN("readImageFile", readImageFile, 1, 0),
    JS_FN("scaleImage", scaleImage, 2, 0),
    JS_FS_END,
};

const JSFunctionSpec kImageMethods[] = {
    JS_FN("getData", getData, 0, 0),
    JS_FN("getMimeType", getMimeType, 0, 0),
    JS_FN("getSize", getSize, 0, 0),
    JS_FS_END,
};

const HostClass kIndexerHostClass = {HostClassId::kIndexer, &kIndexerClass, nullptr, 0, kIndexerMethods};
const HostClass kImageHostClass = {HostClassId::kMetadataImage, &kImageClass, nullptr, 0, kImageMethods};

}  // namespace

const HostClass& jshost::indexerClass() { return kIndexerHostClass; }
const HostClass& jshost::metadataImageClass() { return kImageHostClass; }
