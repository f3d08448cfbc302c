#pragma once

#include <string>
#include <vector>

// What the network media server tells devices about the files it sends: the MIME type, the DLNA
// profile where one fits, and whether the file is music, a picture or a video.
struct MediaFormat {
    enum class Kind { kAudio, kImage, kVideo };
    const char* extension;  // lower case, without the dot
    const char* mimeType;
    const char* profile;    // DLNA.ORG_PN; empty when none fits every file of the kind
    Kind kind;
};

namespace MediaFormats {
// The format of a file name's extension (any letter case); nullptr when the server does not offer it.
const MediaFormat* ofName(const std::string& name);
// "http-get:*:MIME:DLNA.ORG_PN=..;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=.."
std::string protocolInfo(const std::string& mimeType, const std::string& profile, MediaFormat::Kind kind);
std::string protocolInfo(const MediaFormat& format);
// The value of "contentFeatures.dlna.org" for a media answer.
std::string contentFeatures(const std::string& profile, MediaFormat::Kind kind);
// Every format the server can send (GetProtocolInfo's Source), the added ones included.
std::vector<std::string> sourceProtocolInfos();
// Formats the server makes on the fly (transcoding) add themselves here, so that devices learn of
// them; each is offered with the files' own formats.
void addConvertedFormat(const std::string& mimeType, const std::string& profile, MediaFormat::Kind kind);
}  // namespace MediaFormats
