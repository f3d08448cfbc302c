#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transcode/EncoderProcess.h"

class HttpServerRequest;
class HttpServerResponse;
class TranscodeCache;
class User;

// What the index knows of a media file; unknown values are empty or 0, and the stream then
// errs on the side of transcoding.
struct MediaSource {
    std::string path;
    std::string codec;        // as the tag reader names it: "MP3", "FLAC", "Opus", "AAC", "ALAC"...
    int bitRate = 0;          // kbit/s
    int64_t lengthMs = 0;
    int sampleRate = 0;       // Hz
    int channels = 0;
    std::string contentType;  // of the file as it is
};

// What the client asked for.
struct StreamWish {
    // "" (or "raw", "original"): the file as it is where nothing else forces a transcode;
    // "mp3", "opus" (in Ogg), "aac" (fragmented MP4, also "m4a"), "adts" (AAC in ADTS frames).
    std::string format;
    int maxBitRate = 0;       // kbit/s; 0: none
    double timeOffset = 0;    // seconds from the start
    bool estimateContentLength = false;

    // From the request parameters "format", "maxBitRate", "timeOffset" and "estimateContentLength"
    // (names in any letter case).
    static StreamWish fromRequest(const HttpServerRequest& request);
};

// One output format of the encoder.
struct TranscodeFormat {
    const char* name;         // "mp3", "opus", "aac", "adts"
    const char* extension;    // of a cached transcode
    const char* contentType;
    const char* sourceCodec;  // the tag reader's name of the same codec, sent as it is when no
                              // lower bit rate is wanted
    int minBitRate, maxBitRate;

    // Null for an unknown name; "m4a" is "aac". Names in any letter case.
    static const TranscodeFormat* find(const std::string& name);
};

// Sends media files as they are or transcoded on the fly by ffmpeg run as a child process, keeps
// finished transcodes in a bounded cache, and limits the encoders running at once. One per
// process; the configuration is read at start().
class Transcoder {
public:
    static Transcoder& instance();

    // Reads the settings, finds ffmpeg and says once in the log whether transcoding is on.
    void start();
    void stop();
    bool available() const { return available_; }
    const std::string& ffmpegPath() const { return ffmpeg_; }
    int runningEncoders() const { return running_.load(); }
    int maxEncoders() const { return maxEncoders_; }

    // Answers `request` with `source`: as it is (through sendFile: ranges, quota, bandwidth,
    // statistics) unless the wish, the user's maximum bit rate (User::getMaxBitRate) or an offset
    // needs a transcode, which is then served from the cache or encoded while it is sent, counted
    // like sendFile counts (quota against the expected size, bandwidth limit, statistics of what
    // was sent). True when an answer went out; false with the error status (and, for 503,
    // "Retry-After") set on the response, for the caller's error path: 400 for an unknown format,
    // 403.4 over the quota, 500 when the encoder failed before sending anything (logged), 503 when
    // transcoding is off or all encoders are busy.
    bool stream(HttpServerRequest& request, HttpServerResponse& response, const MediaSource& source,
                const StreamWish& wish);

    // The settled plan of one stream (exposed for the tests): null format means as it is.
    struct Plan {
        const TranscodeFormat* format = nullptr;
        int bitRate = 0;
        double offset = 0;
    };
    Plan plan(const MediaSource& source, const StreamWish& wish, const User* user) const;
    // The encoder's arguments for a plan.
    std::vector<std::string> arguments(const MediaSource& source, const Plan& plan) const;

private:
    Transcoder() = default;
    bool encode(HttpServerRequest& request, HttpServerResponse& response, const MediaSource& source,
                const Plan& plan, int64_t declaredLength);

    std::mutex mutex_;
    bool available_ = false;
    std::string ffmpeg_;
    int maxEncoders_ = 1;
    int defaultBitRate_ = 192;
    std::string defaultFormat_ = "mp3";
    EncoderProcess::Limits limits_;
    int stallSeconds_ = 30;
    std::shared_ptr<TranscodeCache> cache_;
    std::atomic<int> running_{0};
};
