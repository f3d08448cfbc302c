#pragma once

#include <string>
#include <vector>

// Real MPEG-1 Layer III files for tests and benchmarks: silent 128 kbit/s stereo 44.1 kHz frames,
// optionally with an ID3v2 tag (and attached pictures) written through TagLib.
struct Mp3Tags {
    std::string title;   // UTF-8
    std::string artist;
    std::string album;
    std::string genre;
    unsigned year = 0;
    unsigned track = 0;
    struct Picture {
        std::string mimeType;
        std::vector<char> data;
    };
    std::vector<Picture> pictures;
};

constexpr int kMp3FrameBytes = 417;      // 144 * 128000 / 44100, no padding
constexpr int kMp3FramesPerSecond = 38;  // 44100 / 1152, rounded down

// Writes `frames` audio frames to `path` and, when `tags` is given, an ID3v2.4 tag in front.
void writeMp3(const std::string& path, int frames, const Mp3Tags* tags = nullptr);
