#include "subsonic/Pictures.h"

#include <algorithm>
#include <fstream>

#include "core/Crypto.h"
#include "core/Utilities.h"
#include "imaging/Thumbnailer.h"
#include "media/Indexer.h"

namespace subsonic {
namespace {
// A picture file larger than this is no cover.
constexpr std::streamsize kMaxPictureBytes = 16 << 20;
// Tracks whose tags are read for an embedded picture before picture files are tried.
constexpr size_t kTracksTried = 3;

bool embedded(const std::string& path, Picture& picture) {
    Indexer* indexer = Indexer::instance();
    if (!indexer) return false;
    std::vector<MetadataImage> images;
    indexer->readMetadata(path, nullptr, &images);
    for (const MetadataImage& image : images) {
        if (image.data.empty()) continue;
        picture.mimeType = image.mimeType.empty() ? "image/jpeg" : image.mimeType;
        picture.data.assign(image.data.begin(), image.data.end());
        return true;
    }
    return false;
}

bool file(const std::string& path, Picture& picture) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamsize size = in.tellg();
    if (size <= 0 || size > kMaxPictureBytes) return false;
    in.seekg(0);
    picture.data.resize(static_cast<size_t>(size));
    if (!in.read(&picture.data[0], size)) return false;
    const std::string lower = toLowerAscii(path);
    const size_t dot = lower.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : lower.substr(dot + 1);
    picture.mimeType = extension == "png" ? "image/png" : extension == "webp" ? "image/webp" : extension == "gif" ? "image/gif"
                                                                                                             : "image/jpeg";
    return true;
}
}  // namespace

bool findPicture(const Library::Viewer& viewer, const Id& id, int64_t size, Picture& picture) {
    Library& library = *Library::instance();
    Library::PictureSources sources;
    bool found = false;
    bool filesFirst = false;
    switch (id.kind) {
        case Id::Kind::kTrack: found = library.trackPictureSources(viewer, id.number, sources); break;
        case Id::Kind::kAlbum: found = library.albumPictureSources(viewer, id.number, sources); break;
        case Id::Kind::kArtist:
            found = library.artistPictureSources(viewer, id.number, sources);
            filesFirst = true;
            break;
        case Id::Kind::kFolder: found = library.folderPictureSources(viewer, id.share, id.number, sources); break;
        default: return false;
    }
    if (!found) return false;
    // A copy at a size comes from the picture cache by what it was made from: no track or picture
    // file is read again (reading the tags of a large file alone can take a second) until the
    // sources change, which changes their stamp.
    const int box = size > 0 ? Thumbnailer::clampSize(static_cast<int>(std::min<int64_t>(size, Thumbnailer::kMaxSize))) : 0;
    const std::string sourceKey = std::to_string(static_cast<int>(id.kind)) + "/" + std::to_string(id.share) + "/" +
                                  std::to_string(id.number) + "/" + sources.stamp;
    if (box > 0) {
        Thumbnailer::Picture scaled;
        if (Thumbnailer::instance().remembered(sourceKey, box, scaled)) {
            picture.mimeType = scaled.mimeType;
            picture.data.assign(scaled.data.begin(), scaled.data.end());
            picture.validator = md5Hex(sources.stamp + "/" + std::to_string(size) + "/" + std::to_string(picture.data.size()));
            return true;
        }
    }
    bool have = false;
    auto tryFiles = [&] {
        for (const std::string& path : sources.pictureFiles)
            if ((have = file(path, picture))) return;
    };
    if (filesFirst) tryFiles();
    for (size_t i = 0; !have && i < sources.tracks.size() && i < kTracksTried; ++i) have = embedded(sources.tracks[i], picture);
    if (!have && !filesFirst) tryFiles();
    if (!have) return false;
    if (box > 0) {
        // A copy at the size asked for, made once; a picture that cannot be scaled goes as stored.
        Thumbnailer::Picture scaled;
        std::string error;
        if (Thumbnailer::instance().thumbnail(reinterpret_cast<const unsigned char*>(picture.data.data()),
                                              picture.data.size(), box, scaled, error)) {
            Thumbnailer::instance().remember(sourceKey, box, scaled);
            picture.mimeType = scaled.mimeType;
            picture.data.assign(scaled.data.begin(), scaled.data.end());
        }
    }
    picture.validator = md5Hex(sources.stamp + "/" + std::to_string(size) + "/" + std::to_string(picture.data.size()));
    return true;
}

}  // namespace subsonic
