#pragma once

#include <cstdint>
#include <string>

#include "library/Library.h"
#include "subsonic/Call.h"

namespace subsonic {

struct Picture {
    std::string mimeType;
    std::string data;
    std::string validator;  // changes when the picture would
};

// The picture of a track, album, artist or folder the viewer may see; false when there is none.
// `size` (pixels, 0: as stored) asks for a smaller copy.
bool findPicture(const Library::Viewer& viewer, const Id& id, int64_t size, Picture& picture);

}  // namespace subsonic
