/*
 * Keeps an ordered list of file-name patterns, each paired with a metadata reader, filled by load
 * or add. read() takes the last component of a path and runs the reader of each matching mapping
 * over the same outputs.
 */
#include "media/MetadataMappings.h"

#include "config/XmlFile.h"
#include "media/TagLibReader.h"

std::shared_ptr<const MetadataReader> MetadataMappings::createReader(const std::string& name) {
    // Any other name gives null; add still stores the mapping, and read skips it.
    if (name == TagLibReader::kName) return std::make_shared<TagLibReader>();
    return nullptr;
}

void MetadataMappings::add(const std::string& filePattern, const std::string& readerName) {
    add(filePattern, createReader(readerName));
}

void MetadataMappings::add(const std::string& filePattern, std::shared_ptr<const MetadataReader> reader) {
    Mapping mapping;
    mapping.filePattern = filePattern;
    try {
        // On a compile error the expression stays empty, which read treats as no pattern.
        mapping.expression.assign(filePattern, boost::regex::perl | boost::regex::icase);
    } catch (const boost::regex_error&) {
        // Left empty: an invalid pattern matches nothing.
    }
    mapping.reader = std::move(reader);
    mappings_.push_back(std::move(mapping));
}

void MetadataMappings::load(const XmlElement& mappings) {
    mappings_.clear();
    for (const XmlElement& mapping : mappings.children("mapping"))
        add(mapping.childText("filePattern"), mapping.childText("metadataReader"));
}

void MetadataMappings::read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) const {
    const size_t slash = path.rfind('/');
    // A path without a slash is used whole as the name.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const Mapping& mapping : mappings_) {
        if (!mapping.reader || mapping.expression.empty()) continue;
        bool matches = false;
        try {
            // Search, not full match: the pattern "mp3" also matches "mp3s.txt", so a pattern must
            // be anchored, as in "\.mp3$", to test the ending.
            matches = boost::regex_search(name, mapping.expression);
        } catch (const std::runtime_error&) {
            // Too complex for this name: treat as no match.
        }
        if (matches) mapping.reader->read(path, values, images);
    }
}
