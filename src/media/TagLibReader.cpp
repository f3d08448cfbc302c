#include "media/TagLibReader.h"

#include <attachedpictureframe.h>
#include <audioproperties.h>
#include <fileref.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <tag.h>

#include "core/Utilities.h"

namespace {
// The text as UTF-8 without white space at either end, trimmed in place (no second copy).
std::string trimmedUtf8(const TagLib::String& text) {
    std::string utf8 = text.to8Bit(true);
    const char* const kSpace = " \t\r\n\f\v";
    const size_t last = utf8.find_last_not_of(kSpace);
    if (last == std::string::npos) return std::string();
    utf8.erase(last + 1);
    utf8.erase(0, utf8.find_first_not_of(kSpace));
    return utf8;
}

void setText(MetadataMap& values, const char* column, const TagLib::String& text) {
    if (text.isEmpty()) return;
    values[column] = trimmedUtf8(text);
}
}  // namespace

const std::vector<std::string>& TagLibReader::columnNames() const {
    static const std::vector<std::string> kColumns = {"mdAlbum",  "mdArtist",     "mdBitRate", "mdChannels", "mdGenre",
                                                      "mdLength", "mdSampleRate", "mdTitle",   "mdTrack",    "mdYear"};
    return kColumns;
}

void TagLibReader::read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) const {
    try {
        TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
        if (file.isNull()) return;

        if (values) {
            const TagLib::Tag* tag = file.tag();
            if (tag && !tag->isEmpty()) {
                setText(*values, "mdTitle", tag->title());
                setText(*values, "mdArtist", tag->artist());
                setText(*values, "mdAlbum", tag->album());
                setText(*values, "mdGenre", tag->genre());
                (*values)["mdTrack"] = toString(static_cast<long>(tag->track()));
                (*values)["mdYear"] = toString(static_cast<long>(tag->year()));
            }
            if (const TagLib::AudioProperties* properties = file.audioProperties()) {
                (*values)["mdBitRate"] = toString(properties->bitrate());
                (*values)["mdChannels"] = toString(properties->channels());
                (*values)["mdLength"] = toString(properties->lengthInSeconds());
                (*values)["mdSampleRate"] = toString(properties->sampleRate());
            }
        }

        if (images) {
            auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file.file());
            if (!mpeg || !mpeg->hasID3v2Tag()) return;
            const TagLib::ID3v2::FrameListMap& frames = mpeg->ID3v2Tag()->frameListMap();
            const auto pictures = frames.find("APIC");
            if (pictures == frames.end()) return;
            for (TagLib::ID3v2::Frame* frame : pictures->second) {
                auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
                if (!picture) continue;
                const TagLib::ByteVector& bytes = picture->picture();
                if (bytes.isEmpty() || bytes.size() >= kMaxPictureBytes) continue;
                MetadataImage image;
                image.mimeType = picture->mimeType().to8Bit(false);
                image.data.assign(bytes.begin(), bytes.end());
                images->push_back(std::move(image));
            }
        }
    } catch (const std::exception&) {
        // A file TagLib chokes on simply has no metadata.
    }
}
