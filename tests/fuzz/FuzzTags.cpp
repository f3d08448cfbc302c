// Fuzz target: the tag reader on a media file. The first byte picks the file name's extension, which
// decides the format TagLib reads it as; the rest is the file. Whatever it holds, reading its values
// and its pictures must end normally, and every picture kept must be within the size limit.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/TagLibReader.h"

namespace {

std::string folder;

void removeFolder() {
    for (const char* extension : {"mp3", "flac", "ogg", "opus", "oga", "m4a", "wma", "wav", "aiff", "ape", "wv", "mpc"})
        std::remove((folder + "/input." + extension).c_str());
    ::rmdir(folder.c_str());
}

const std::string& prepareFolder() {
    if (folder.empty()) {
        char inMemory[] = "/dev/shm/zuna-fuzz-tags-XXXXXX", onDisk[] = "/tmp/zuna-fuzz-tags-XXXXXX";
        const char* made = ::mkdtemp(inMemory);
        if (!made) made = ::mkdtemp(onDisk);
        if (!made) std::abort();
        folder = made;
        std::atexit(removeFolder);
    }
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kExtensions[] = {"mp3", "flac", "ogg", "opus", "oga", "m4a",
                                              "wma", "wav", "aiff", "ape", "wv",   "mpc"};
    if (size < 1) return 0;
    const char* extension = kExtensions[data[0] % (sizeof kExtensions / sizeof *kExtensions)];
    const std::string path = prepareFolder() + "/input." + extension;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    MetadataMap values;
    std::vector<MetadataImage> images;
    const TagLibReader reader;
    reader.read(path, &values, &images);
    for (const MetadataImage& image : images)
        if (image.data.empty() || image.data.size() >= TagLibReader::kMaxPictureBytes) std::abort();
    std::remove(path.c_str());
    return 0;
}
