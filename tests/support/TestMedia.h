#pragma once

#include <ostream>
#include <string>
#include <vector>

// Real audio files in every format the server reads, made at test time: the audio is encoded once
// per format and sound (Debian's ffmpeg, and mpcenc for Musepack), then each file is a copy of it
// with its own tags written through TagLib the way common taggers write them.
enum class MediaFormat {
    Mp3,
    Flac,
    OggVorbis,
    Opus,
    OggFlac,
    M4aAac,
    M4aAlac,
    Wma,
    Wav,
    Aiff,
    Ape,
    WavPack,
    Musepack,
};

struct MediaPicture {
    std::string mimeType;  // "image/jpeg", "image/png"...
    std::string data;
};

// Every field is written when not empty (numbers: when not 0). Texts are UTF-8.
struct MediaTags {
    std::string title;
    std::vector<std::string> artists;  // one value per artist; several become a list in the tag
    std::vector<std::string> albumArtists;
    std::string album;
    std::vector<std::string> genres;
    std::vector<std::string> composers;
    unsigned track = 0, trackTotal = 0, disc = 0, discTotal = 0;
    unsigned year = 0;
    std::string originalDate;  // "1997-05-21"
    bool compilation = false;
    std::string artistSort, albumArtistSort, albumSort, titleSort;
    std::string mbTrackId, mbReleaseId, mbReleaseGroupId, mbArtistId, mbAlbumArtistId;
    std::string trackGain, trackPeak, albumGain, albumPeak;  // "-6.20 dB", "0.988"
    std::string lyrics;
    // Timed lines of synchronised lyrics (milliseconds, text); ID3v2 formats only (SYLT).
    std::vector<std::pair<unsigned, std::string>> syncedLyrics;
    std::string comment;
    std::vector<MediaPicture> pictures;  // in tag order
    // More fields under names of their own: Vorbis comments, APE items, ID3v2 TXXX frames, MP4
    // "----:com.apple.iTunes:" items and ASF attributes.
    std::vector<std::pair<std::string, std::string>> custom;
};

struct MediaSound {
    double seconds = 1.0;
    int sampleRate = 44100;  // Opus is always 48000
    int channels = 2;
    int bitDepth = 16;  // lossless formats only: 16 or 24
};

struct MediaFormatInfo {
    MediaFormat format;
    const char* name;       // for test names: "Mp3", "M4aAlac"...
    const char* extension;  // without the dot
    const char* codec;      // as the reader names it: "MP3", "AAC", "ALAC"...
    bool lossless;          // has a bit depth
};

// Shown by GoogleTest as the format's name.
inline void PrintTo(const MediaFormatInfo& info, std::ostream* out) { *out << info.name; }

const std::vector<MediaFormatInfo>& allMediaFormats();
const MediaFormatInfo& mediaFormatInfo(MediaFormat format);

// Writes `path` (its extension should be the format's) with `sound` and `tags`; throws
// std::runtime_error when a tool is missing or fails.
void makeMediaFile(const std::string& path, MediaFormat format, const MediaTags& tags = MediaTags(),
                   const MediaSound& sound = MediaSound());

// Real pictures of one colour: a 2x2 PNG, an 8x8 JPEG, or any size (made with ffmpeg, once per size).
MediaPicture smallPng();
MediaPicture smallJpeg();
MediaPicture pictureOfSize(int width, int height, bool png);
