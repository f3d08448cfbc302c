#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A picture embedded in a media file: its MIME type as stored in the tag and a copy of its bytes.
struct MetadataImage {
    std::string mimeType;
    std::vector<unsigned char> data;
    int64_t size() const { return static_cast<int64_t>(data.size()); }
};

// Column name (such as "mdTitle") to its value as UTF-8 text; ordered by column name, which is the
// order the indexer writes the columns in.
using MetadataMap = std::map<std::string, std::string>;

// Reads tags and properties of one kind of media file. Implementations are stateless and may be
// used from several threads at once.
class MetadataReader {
public:
    virtual ~MetadataReader() = default;
    // The metadata columns this reader can fill, in a fixed order.
    virtual const std::vector<std::string>& columnNames() const = 0;
    // Fills whichever outputs are given; a file it cannot read leaves both untouched. Never throws.
    virtual void read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) const = 0;
};
