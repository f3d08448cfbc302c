/*
 * Maps file extensions to the MIME type, DLNA profile and kind the media server advertises, and
 * builds the protocolInfo and contentFeatures strings from them. A fixed table holds the formats
 * files are served in. Formats produced by transcoding are registered at run time into a
 * mutex-guarded list, and sourceProtocolInfos merges both without duplicates. ofName searches the
 * fixed table only, so a converted format never matches an extension.
 */
#include "dlna/MediaFormats.h"

#include <cctype>
#include <mutex>

namespace {
// ofName searches this table in order and the first equal extension wins, so extensions must be
// unique and already lower case (only the looked-up name is lowercased).
const MediaFormat kFormats[] = {
    {"mp3", "audio/mpeg", "MP3", MediaFormat::Kind::kAudio},
    {"flac", "audio/flac", "", MediaFormat::Kind::kAudio},
    {"m4a", "audio/mp4", "AAC_ISO", MediaFormat::Kind::kAudio},
    {"aac", "audio/vnd.dlna.adts", "AAC_ADTS", MediaFormat::Kind::kAudio},
    {"ogg", "audio/ogg", "", MediaFormat::Kind::kAudio},
    {"oga", "audio/ogg", "", MediaFormat::Kind::kAudio},
    {"opus", "audio/ogg", "", MediaFormat::Kind::kAudio},
    {"wav", "audio/wav", "", MediaFormat::Kind::kAudio},
    {"aif", "audio/aiff", "", MediaFormat::Kind::kAudio},
    {"aiff", "audio/aiff", "", MediaFormat::Kind::kAudio},
    {"wma", "audio/x-ms-wma", "WMAFULL", MediaFormat::Kind::kAudio},
    {"ape", "audio/x-ape", "", MediaFormat::Kind::kAudio},
    {"wv", "audio/x-wavpack", "", MediaFormat::Kind::kAudio},
    {"mpc", "audio/x-musepack", "", MediaFormat::Kind::kAudio},
    {"jpg", "image/jpeg", "JPEG_LRG", MediaFormat::Kind::kImage},
    {"jpeg", "image/jpeg", "JPEG_LRG", MediaFormat::Kind::kImage},
    {"png", "image/png", "PNG_LRG", MediaFormat::Kind::kImage},
    {"gif", "image/gif", "GIF_LRG", MediaFormat::Kind::kImage},
    {"webp", "image/webp", "", MediaFormat::Kind::kImage},
    {"mp4", "video/mp4", "", MediaFormat::Kind::kVideo},
    {"m4v", "video/mp4", "", MediaFormat::Kind::kVideo},
    {"mkv", "video/x-matroska", "", MediaFormat::Kind::kVideo},
    {"webm", "video/webm", "", MediaFormat::Kind::kVideo},
    {"avi", "video/x-msvideo", "", MediaFormat::Kind::kVideo},
    {"mov", "video/quicktime", "", MediaFormat::Kind::kVideo},
    {"mpg", "video/mpeg", "", MediaFormat::Kind::kVideo},
    {"mpeg", "video/mpeg", "", MediaFormat::Kind::kVideo},
    {"ts", "video/mp2t", "", MediaFormat::Kind::kVideo},
    {"wmv", "video/x-ms-wmv", "", MediaFormat::Kind::kVideo},
};

struct Converted {
    std::string mimeType, profile;
    MediaFormat::Kind kind;
};
std::mutex convertedMutex;
// Constructed on first call rather than at load, so its use does not depend on the order in which
// globals are initialised; every caller holds convertedMutex.
std::vector<Converted>& converted() {
    static std::vector<Converted> formats;
    return formats;
}

// Streaming, background transfers, connection stall and DLNA 1.5 for music and video; interactive
// and background transfers for pictures.
const char* flagsOf(MediaFormat::Kind kind) {
    return kind == MediaFormat::Kind::kImage ? "00D00000000000000000000000000000" : "01700000000000000000000000000000";
}
}  // namespace

namespace MediaFormats {

const MediaFormat* ofName(const std::string& name) {
    // The last dot decides: "a.tar.MP3" gives "MP3", lowercased to "mp3". A name ending in a dot
    // gives an empty extension, which matches nothing.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const MediaFormat& format : kFormats) {
        if (extension == format.extension) return &format;
    }
    return nullptr;
}

std::string contentFeatures(const std::string& profile, MediaFormat::Kind kind) {
    std::string text;
    // Without a profile the DLNA.ORG_PN part is left out entirely. For example, ("MP3", audio)
    // gives "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=" followed by the audio flags.
    if (!profile.empty()) text = "DLNA.ORG_PN=" + profile + ";";
    // Byte ranges are served, so players may seek.
    text += "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=";
    text += flagsOf(kind);
    return text;
}

std::string protocolInfo(const std::string& mimeType, const std::string& profile, MediaFormat::Kind kind) {
    // For example, audio/flac with no profile gives
    // "http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=..." followed by the audio flags.
    return "http-get:*:" + mimeType + ":" + contentFeatures(profile, kind);
}

std::string protocolInfo(const MediaFormat& format) { return protocolInfo(format.mimeType, format.profile, format.kind); }

std::vector<std::string> sourceProtocolInfos() {
    std::vector<std::string> infos;
    // The linear duplicate check keeps first-seen order. Several extensions yield the same string
    // (jpg and jpeg; ogg, oga and opus), so the list is shorter than the table.
    auto add = [&infos](const std::string& info) {
        for (const std::string& known : infos)
            if (known == info) return;
        infos.push_back(info);
    };
    for (const MediaFormat& format : kFormats) add(protocolInfo(format));
    // The lock is needed only for the converted list; the fixed table is never written.
    std::lock_guard<std::mutex> lock(convertedMutex);
    for (const Converted& format : converted()) add(protocolInfo(format.mimeType, format.profile, format.kind));
    return infos;
}

void addConvertedFormat(const std::string& mimeType, const std::string& profile, MediaFormat::Kind kind) {
    std::lock_guard<std::mutex> lock(convertedMutex);
    // Registering the same triple again is ignored, so sourceProtocolInfos gains no duplicate and
    // the list does not grow.
    for (const Converted& known : converted())
        if (known.mimeType == mimeType && known.profile == profile && known.kind == kind) return;  // a start again
    converted().push_back({mimeType, profile, kind});
}

}  // namespace MediaFormats
