/*
 * Finds artwork for albums, artists and folders. Embedded pictures are read from tracks through a
 * MetadataReader, and image files are looked up by base name in folders. The result is a
 * PictureSource that records where the picture was found. validator() gives a hash that changes
 * with the source's path, size, write time and kind. load() turns a source into image bytes.
 */
#include "media/PictureFinder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/Crypto.h"
#include "media/TagLibReader.h"

namespace fs = std::filesystem;

namespace {

const char* const kExtensions[] = {".jpg", ".jpeg", ".png", ".webp"};

// Lowers ASCII letters only; other bytes are left unchanged.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

const char* mimeTypeOf(const std::string& path) {
    const std::string extension = lowered(fs::path(path).extension().string());
    if (extension == ".png") return "image/png";
    if (extension == ".webp") return "image/webp";
    // Any other extension, including .jpg, .jpeg and unknown ones, is labelled JPEG.
    return "image/jpeg";
}

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    // Any filesystem error counts as "not a regular file".
    return fs::is_regular_file(path, error) && !error;
}

const TagLibReader& defaultReader() {
    // Built on first use and shared by every finder created without a reader.
    static const TagLibReader reader;
    return reader;
}

}  // namespace

std::string PictureSource::validator() const {
    if (kind == Kind::kNone) return {};
    std::error_code error;
    // Empty when there is no source or when its size or write time cannot be read. Otherwise, for
    // example, a 1000-byte file is hashed as path, "1000", the tick count and "file", separated by
    // newlines.
    const auto size = fs::file_size(path, error);
    if (error) return {};
    const auto written = fs::last_write_time(path, error);
    if (error) return {};
    const auto ticks = written.time_since_epoch().count();
    return md5Hex(path + '\n' + std::to_string(size) + '\n' + std::to_string(ticks) + '\n' +
                  (kind == Kind::kEmbedded ? "embedded" : "file"));
}

// reader_ is not owned; a reader that is passed in must outlive the finder.
PictureFinder::PictureFinder(const MetadataReader* reader) : reader_(reader ? reader : &defaultReader()) {}

std::string PictureFinder::findPictureFile(const std::string& folder, const std::vector<std::string>& baseNames) {
    // One listing of the folder; names are matched without case, and where two names differ only
    // in case the smaller one wins so the answer does not depend on the listing order.
    std::vector<std::pair<std::string, std::string>> candidates;  // lowercased name, real name
    std::error_code error;
    // If the folder cannot be opened, the loop never runs and the result is empty. An error in the
    // middle of the listing stops it with the candidates gathered so far.
    fs::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::string lower = lowered(name);
        for (const std::string& base : baseNames)
            if (lower.size() > base.size() && lower.compare(0, base.size(), base) == 0 && lower[base.size()] == '.') {
                candidates.emplace_back(lower, name);
                break;
            }
    }
    std::sort(candidates.begin(), candidates.end());
    // Priority is base name first, then extension order: "cover.png" beats "folder.jpg", and
    // "cover.jpg" beats "cover.png". A candidate that is not a regular file is passed over for the
    // next.
    for (const std::string& base : baseNames)
        for (const char* extension : kExtensions)
            for (const auto& [lower, name] : candidates)
                if (lower == base + extension) {
                    const fs::path path = fs::path(folder) / name;
                    if (isRegularFile(path)) return path.string();
                }
    return {};
}

PictureSource PictureFinder::findAlbum(const std::vector<std::string>& trackPaths,
                                       const std::vector<std::string>& folderPaths) const {
    PictureSource source;
    // An embedded picture wins over any folder file. The first track that is a regular file and
    // yields a non-empty image is used, with the first such image in the reader's order.
    for (const std::string& track : trackPaths) {
        if (!isRegularFile(track)) continue;
        std::vector<MetadataImage> images;
        reader_->read(track, nullptr, &images);
        auto found = std::find_if(images.begin(), images.end(), [](const MetadataImage& image) { return !image.data.empty(); });
        if (found == images.end()) continue;
        source.kind = PictureSource::Kind::kEmbedded;
        source.path = track;
        source.image = std::make_shared<const MetadataImage>(std::move(*found));
        return source;
    }
    // Looked up in this order of precedence within each folder; folders are tried in the order
    // given.
    static const std::vector<std::string> kAlbumNames = {"cover", "folder", "front", "album"};
    for (const std::string& folder : folderPaths) {
        std::string file = findPictureFile(folder, kAlbumNames);
        if (file.empty()) continue;
        source.kind = PictureSource::Kind::kFile;
        source.path = std::move(file);
        return source;
    }
    return source;
}

PictureSource PictureFinder::findArtist(const std::vector<std::string>& folderPaths) const {
    static const std::vector<std::string> kArtistNames = {"artist"};
    PictureSource source;
    for (const std::string& folder : folderPaths) {
        std::string file = findPictureFile(folder, kArtistNames);
        if (file.empty()) continue;
        source.kind = PictureSource::Kind::kFile;
        source.path = std::move(file);
        break;
    }
    return source;
}

PictureSource PictureFinder::findFolder(const std::string& folderPath, const std::vector<std::string>& trackPaths) const {
    // Same search as an album, with the one folder.
    return findAlbum(trackPaths, {folderPath});
}

std::shared_ptr<const MetadataImage> PictureFinder::load(const PictureSource& source) const {
    // Embedded sources return the image held since findAlbum, without reading the track again.
    if (source.kind == PictureSource::Kind::kEmbedded) return source.image;
    if (source.kind != PictureSource::Kind::kFile || !isRegularFile(source.path)) return nullptr;
    std::error_code error;
    const auto size = fs::file_size(source.path, error);
    // Empty files and files over kMaxFileBytes give null, as does a file whose size cannot be
    // read.
    if (error || size == 0 || size > kMaxFileBytes) return nullptr;
    auto image = std::make_shared<MetadataImage>();
    image->mimeType = mimeTypeOf(source.path);
    image->data.resize(static_cast<size_t>(size));
    std::ifstream file(source.path, std::ios::binary);
    // A short read, for example from a file that shrank after its size was taken, gives null
    // rather than a partly filled image.
    if (!file.read(reinterpret_cast<char*>(image->data.data()), static_cast<std::streamsize>(size))) return nullptr;
    return image;
}
