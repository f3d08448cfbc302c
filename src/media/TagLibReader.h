#pragma once

#include "media/MetadataReader.h"

// Tags, audio properties and ID3v2 attached pictures through TagLib, which picks the file type by
// the name's extension.
class TagLibReader : public MetadataReader {
public:
    static constexpr const char* kName = "TagLibReader";
    // Pictures this large or larger are skipped: they are not album art but something embedded.
    static constexpr size_t kMaxPictureBytes = 1048576;

    const std::vector<std::string>& columnNames() const override;
    void read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) const override;
};
