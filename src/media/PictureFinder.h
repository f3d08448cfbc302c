#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media/MetadataReader.h"

// Where the picture of an album, an artist or a folder comes from: a picture embedded in a track's
// tags, or a picture file beside the tracks.
struct PictureSource {
    enum class Kind { kNone, kEmbedded, kFile };
    Kind kind = Kind::kNone;
    // The track whose tags hold the picture, or the picture file.
    std::string path;
    // For kEmbedded: the picture itself, read while searching.
    std::shared_ptr<const MetadataImage> image;

    explicit operator bool() const { return kind != Kind::kNone; }
    // Text that changes whenever the source file changes (its path, size and modification time);
    // empty for kNone or a file that is gone.
    std::string validator() const;
};

// Applies the picture rules to plain paths, so it needs no index: the caller gives the tracks and
// folders in the order it shows them. Stateless; safe to use from several threads at once.
class PictureFinder {
public:
    // Picture files larger than this are not pictures of an album but something else.
    static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

    // Embedded pictures are read with `reader` (nullptr: TagLib); it must outlive the finder.
    explicit PictureFinder(const MetadataReader* reader = nullptr);

    // The first track with an embedded picture; else the first folder holding a cover, folder,
    // front or album picture (.jpg, .jpeg, .png, .webp, any letter case; names in that order, then
    // extensions in that order).
    PictureSource findAlbum(const std::vector<std::string>& trackPaths, const std::vector<std::string>& folderPaths) const;
    // The first folder holding an artist picture (artist.jpg and the other extensions, any case).
    PictureSource findArtist(const std::vector<std::string>& folderPaths) const;
    // A folder shows what its album would: its tracks' embedded pictures, then its picture files.
    PictureSource findFolder(const std::string& folderPath, const std::vector<std::string>& trackPaths) const;

    // The picture's bytes and MIME type; nullptr when the source is none, gone or too large.
    std::shared_ptr<const MetadataImage> load(const PictureSource& source) const;

    // The picture file in `folder` whose lowercased name is one of `baseNames` with one of the
    // picture extensions; empty when there is none.
    static std::string findPictureFile(const std::string& folder, const std::vector<std::string>& baseNames);

private:
    const MetadataReader* reader_;
};
