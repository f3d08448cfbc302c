#pragma once

#include <boost/regex.hpp>
#include <memory>
#include <string>
#include <vector>

#include "media/MetadataReader.h"

class XmlElement;

// The file-name patterns of "indexer.mappings" and the reader each one sends matching files to.
// Every matching mapping is applied in order, so a later reader overwrites an earlier one's values.
// Not synchronised: loaded once when the configuration is loaded, then only read.
class MetadataMappings {
public:
    struct Mapping {
        std::string filePattern;
        boost::regex expression;  // case-insensitive, searched anywhere in the name
        std::shared_ptr<const MetadataReader> reader;  // null for an unknown reader name
    };

    // Replaces the list with the `mapping` children of `mappings` (their `filePattern` and
    // `metadataReader` texts). A pattern that does not compile never matches.
    void load(const XmlElement& mappings);
    void clear() { mappings_.clear(); }
    void add(const std::string& filePattern, const std::string& readerName);
    void add(const std::string& filePattern, std::shared_ptr<const MetadataReader> reader);

    // "TagLibReader" (exactly) or null.
    static std::shared_ptr<const MetadataReader> createReader(const std::string& name);

    // Applies every mapping whose pattern is found in the last component of `path`.
    void read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) const;

    const std::vector<Mapping>& mappings() const { return mappings_; }

private:
    std::vector<Mapping> mappings_;
};
