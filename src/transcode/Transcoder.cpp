/*
 * Decides for each request whether a media file goes out as it is or through an ffmpeg child
 * process, and serves a transcode either from the disk cache or while it is being encoded.
 * stream() first rejects unknown formats, then asks plan() for a format, bit rate and offset. It
 * sends the original or a cached transcode through sendFile, and applies the quota, HEAD and
 * encoder-slot checks before handing off to encode(). encode() passes the encoder's output to the
 * client in 64 KiB pieces and, for a whole-file transcode, also to a part file that becomes a
 * cache entry only after the encoder exits with status 0. The settings written by start() are
 * guarded by mutex_ and copied out under that lock on each request, while running_ counts live
 * encoders across threads through EncoderSlot.
 */
#include "transcode/Transcoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "core/WorkerThread.h"
#include "http/FileValidators.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/SendFile.h"
#include "http/Session.h"
#include "security/DownloadAccounting.h"
#include "security/User.h"
#include "transcode/TranscodeCache.h"

namespace {
constexpr const char* kCategory = "Transcoder";
constexpr size_t kReadBytes = 64 * 1024;
// The legal bit rates of MPEG-1 layer III.
constexpr int kMp3BitRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// Each row holds the name, the extension of a cached file, the content type, the tag reader's
// codec name and the range that plan() clamps into. The adts row has no codec name, so no source
// is ever sent untouched as adts. find() and plan()'s fallback loop scan the rows in this order.
const TranscodeFormat kFormats[] = {
    {"mp3", "mp3", "audio/mpeg", "MP3", 32, 320},
    {"opus", "opus", "audio/ogg", "Opus", 16, 256},
    // Fragments of a second: a browser plays it while it arrives.
    {"aac", "m4a", "audio/mp4", "AAC", 32, 320},
    {"adts", "aac", "audio/aac", nullptr, 32, 320},
};

int settingOrDefault(ConfigManager* config, const IntSetting& setting) {
    // Uses the setting's own default both when there is no configuration object and when the key
    // is absent.
    return config && config->has(setting.key) ? config->getInt(setting.key) : setting.defaultValue;
}
std::string settingOrDefault(ConfigManager* config, const TextSetting& setting) {
    return config && config->has(setting.key) ? config->getString(setting.key) : setting.defaultValue;
}

bool keepsOriginal(const std::string& format) {
    const std::string name = toLowerAscii(format);
    // Letter case is ignored. Meaning "no format asked" does not mean "no transcode": plan() may
    // still transcode for a bit-rate limit or an offset.
    return name.empty() || name == "raw" || name == "original";
}

// Codecs whose bit rate says nothing of what a lossy copy needs.
bool isLossless(const std::string& codec) {
    static const char* const kLossless[] = {"FLAC", "ALAC", "PCM", "AIFF", "APE", "WavPack"};
    for (const char* name : kLossless) {
        // Compared without letter case, so "flac" or "WAVPACK" from the tag reader match.
        if (toLowerAscii(name) == toLowerAscii(codec)) return true;
    }
    return false;
}

bool sameText(const char* a, const std::string& b) {
    // A null name never matches, which is what keeps the adts row from ever claiming a source's
    // codec.
    return a && toLowerAscii(a) == toLowerAscii(b);
}

// A program name without a folder is looked for on the server's PATH, as a shell would.
std::string resolveProgram(const std::string& name) {
    // An empty name gives an empty result, which start() reads as transcoding off. A name with a
    // slash is used as given, and only if it is executable.
    if (name.empty()) return std::string();
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    // Without PATH, /usr/bin and then /bin are searched.
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The test is <= so that the segment after the last colon is still read. For "/a:/b": start 0
    // finds the colon at 2 and gives "/a"; start 3 finds none, gives "/b" and breaks. Empty
    // segments, as in "/a::/b", are skipped. The first regular executable file wins.
    while (start <= folders.size()) {
        const size_t colon = folders.find(':', start);
        const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + name;
            struct stat info;
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::string();
}

bool interrupted() {
    // Outside a WorkerThread this is always false, so a loop then ends only by its own conditions.
    WorkerThread* thread = WorkerThread::current();
    return thread && (thread->isInterrupted() || thread->isStopRequested());
}

void yieldWorker() {
    // Lets the bandwidth wait loop in encode() give up its turn instead of spinning; outside a
    // worker it sleeps for 1 ms.
    if (WorkerThread* thread = WorkerThread::current())
        thread->yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint32_t nowMilliseconds() {
    // Steady-clock milliseconds, truncated to 32 bits, for feeding BandwidthMeter.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Hooked to the encoder's standard-error lines in encode(); the context pointer is the nullptr
// passed there.
void logEncoderLine(void*, const std::string& line) { LOG_DEBUG(kCategory, "ffmpeg: %s", line.c_str()); }

// The last line the encoder wrote to standard error: usually the reason it failed.
std::string lastLine(const std::string& text) {
    // Trailing CR and LF are skipped first, so a final newline does not yield an empty line. For
    // "a\nerr: x\n" the result is "err: x". Empty text, or text made only of newlines, gives "".
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return std::string();
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// A short plain-text answer of the transcoder's own.
void answer(HttpServerResponse& response, int status, const std::string& message) {
    // The length is declared before the single flushed write. Callers then return true, since an
    // answer went out.
    response.setStatus(status);
    response.setContentType("text/plain;charset=utf-8");
    response.setContentLength(static_cast<int64_t>(message.size()));
    response.write(message, HttpServerResponse::Flush::kYes);
}

void setNoCacheHeaders(HttpServerRequest& request, HttpServerResponse& response) {
    std::string ignored;
    // Any value of "allowcaching", even an empty one, leaves every caching header unset.
    if (request.getParameter("allowcaching", ignored)) return;
    response.setHeader("Cache-Control", "no-store,no-cache,must-revalidate,max-age=0");
    response.setHeader("Pragma", "no-cache");
    response.setHeader("Last-Modified", httpDate(now()));
    response.setHeader("Expires", "-1000");
}

// Bytes of a stream at `bitRate` kbit/s over what is left of the file after `offset` seconds.
int64_t expectedBytes(const MediaSource& source, int bitRate, double offset) {
    // An unknown length gives 0, which stream() reads as "no estimate". For 240000 ms at 128
    // kbit/s from an offset of 40 s: 200 s × 128 × 1000 / 8 = 3,200,000 bytes. An offset past the
    // end gives 0.
    if (source.lengthMs <= 0) return 0;
    const double seconds = std::max(0.0, source.lengthMs / 1000.0 - offset);
    return static_cast<int64_t>(std::ceil(seconds * bitRate * 1000.0 / 8.0));
}

// Counts an encoder slot; the slot goes back when this goes away.
class EncoderSlot {
public:
    EncoderSlot(std::atomic<int>& running, int most) : running_(running) {
        // fetch_add returns the count from before this caller. With most = 2, a third caller sees
        // 2, is not held and takes its increment back.
        held_ = running_.fetch_add(1) < most;
        if (!held_) running_.fetch_sub(1);
    }
    ~EncoderSlot() {
        // Only a held slot gives its count back, so a refused slot cannot drive running_ below the
        // number of live encoders.
        if (held_) running_.fetch_sub(1);
    }
    bool held() const { return held_; }

private:
    std::atomic<int>& running_;
    bool held_;
};

}  // namespace

const TranscodeFormat* TranscodeFormat::find(const std::string& name) {
    std::string wanted = toLowerAscii(name);
    // "m4a" is folded into "aac" because the fragmented-MP4 row is named aac and only uses m4a as
    // its extension.
    if (wanted == "m4a") wanted = "aac";
    for (const TranscodeFormat& format : kFormats) {
        if (wanted == format.name) return &format;
    }
    return nullptr;
}

StreamWish StreamWish::fromRequest(const HttpServerRequest& request) {
    StreamWish wish;
    std::string value;
    if (request.getParameter("format", value)) wish.format = value;
    // A negative value becomes 0, which means no limit.
    if (request.getParameter("maxBitRate", value)) wish.maxBitRate = std::max(0, parseInt(value));
    if (request.getParameter("timeOffset", value)) {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        // The offset is taken only when strtod consumed something and the result is finite and
        // positive. "abc", "-5", "inf" and "nan" all leave it at 0.
        if (end != value.c_str() && std::isfinite(seconds) && seconds > 0) wish.timeOffset = seconds;
    }
    // Only the exact texts "true" and "1" turn the estimate on.
    if (request.getParameter("estimateContentLength", value)) wish.estimateContentLength = value == "true" || value == "1";
    return wish;
}

Transcoder& Transcoder::instance() {
    static Transcoder transcoder;
    return transcoder;
}

void Transcoder::start() {
    ConfigManager* config = ConfigManager::instance();
    // The whole settings set is replaced under mutex_, so stream() and encode(), which copy under
    // the same lock, never see half of an old set and half of a new one.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string wanted = settingOrDefault(config, Settings::kTranscodeFfmpegPath);
    ffmpeg_ = resolveProgram(wanted);
    available_ = !ffmpeg_.empty();
    // hardware_concurrency may report 0, so at least one core is assumed. A setting of 0 or below
    // means one encoder per core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int most = settingOrDefault(config, Settings::kTranscodeMaxEncoders);
    maxEncoders_ = most > 0 ? most : static_cast<int>(cores);
    defaultBitRate_ = std::max(8, settingOrDefault(config, Settings::kTranscodeBitRate));
    defaultFormat_ = settingOrDefault(config, Settings::kTranscodeFormat);
    // An unknown default format falls back to mp3, so plan() can always find the default.
    if (!TranscodeFormat::find(defaultFormat_)) defaultFormat_ = "mp3";
    // Memory and cache sizes are set in MiB and shifted into bytes, so 256 gives 268,435,456. A
    // negative value becomes 0. A cache size of 0 leaves enabled() false.
    limits_.memoryBytes = static_cast<int64_t>(std::max(0, settingOrDefault(config, Settings::kTranscodeMemoryLimit))) << 20;
    limits_.cpuSeconds = std::max(0, settingOrDefault(config, Settings::kTranscodeCpuLimit));
    stallSeconds_ = std::max(1, settingOrDefault(config, Settings::kTranscodeStallTimeout));
    const int64_t cacheBytes = static_cast<int64_t>(std::max(0, settingOrDefault(config, Settings::kTranscodeCacheSize))) << 20;
    // Each start() makes a new cache object. A request that already holds the old shared_ptr keeps
    // using that one.
    cache_ = std::make_shared<TranscodeCache>(settingOrDefault(config, Settings::kTranscodeCacheFolder), cacheBytes);

    if (available_)
        LOG_INFO(kCategory, "Transcoding with \"%s\", at most %d encoders at once", ffmpeg_.c_str(), maxEncoders_);
    else
        LOG_WARNING(kCategory, "Transcoding is off: ffmpeg was not found at \"%s\"", wanted.c_str());
}

void Transcoder::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the cache is dropped. Encodes in flight keep their own copy, and later requests see
    // null and skip caching. available_ and the other settings stay as they were.
    cache_.reset();
}

Transcoder::Plan Transcoder::plan(const MediaSource& source, const StreamWish& wish, const User* user) const {
    Plan plan;
    const TranscodeFormat* wanted = keepsOriginal(wish.format) ? nullptr : TranscodeFormat::find(wish.format);
    // The limit is the smaller of the wish's and the user's positive maxima. A value of zero or
    // below on either side means no limit from that side.
    int limit = wish.maxBitRate > 0 ? wish.maxBitRate : 0;
    const int userLimit = user ? user->getMaxBitRate() : -1;
    if (userLimit > 0) limit = limit > 0 ? std::min(limit, userLimit) : userLimit;
    // A source with an unknown bit rate counts as too rich whenever any limit exists.
    const bool tooRich = limit > 0 && (source.bitRate <= 0 || source.bitRate > limit);
    const double offset = wish.timeOffset > 0 ? wish.timeOffset : 0;

    // The file goes out unchanged (empty plan) when no limit, no offset and no differing format
    // forces a transcode. For example, a wish of "opus" for an Opus file with no limit sends the
    // file as it is, whatever its bit rate.
    if (!tooRich && offset == 0 && (!wanted || sameText(wanted->sourceCodec, source.codec))) return plan;

    // When no format was asked but a transcode is forced, the source's own codec family is kept if
    // a row names it. An AAC source, for example, stays AAC in fragmented MP4.
    if (!wanted) {
        for (const TranscodeFormat& format : kFormats) {
            if (sameText(format.sourceCodec, source.codec)) wanted = &format;
        }
    }
    if (!wanted) wanted = TranscodeFormat::find(defaultFormat_);
    // Example: a wish of 500 with no user limit, for an MP3 at 256, gives 500, then min 256, then
    // a clamp to 32–320, so 256. For a FLAC file with an offset and no limit, the default of 192
    // survives, because lossless rates are not used as a ceiling.
    int bitRate = limit > 0 ? limit : defaultBitRate_;
    // More bits than a lossy original has buy nothing.
    if (source.bitRate > 0 && !isLossless(source.codec)) bitRate = std::min(bitRate, source.bitRate);
    bitRate = std::clamp(bitRate, wanted->minBitRate, wanted->maxBitRate);
    if (std::strcmp(wanted->name, "mp3") == 0) {
        // Rounds down to the nearest legal MP3 rate: 150 becomes 128, and 320 stays 320. The clamp
        // above keeps the rate at or above the first entry.
        int legal = kMp3BitRates[0];
        for (int rate : kMp3BitRates) {
            if (rate <= bitRate) legal = rate;
        }
        bitRate = legal;
    }
    plan.format = wanted;
    plan.bitRate = bitRate;
    plan.offset = offset;
    return plan;
}

// plan.format must not be null; callers reach this only after plan() chose a format.
std::vector<std::string> Transcoder::arguments(const MediaSource& source, const Plan& plan) const {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "warning"};
    if (plan.offset > 0) {
        args.push_back("-ss");
        // Placed before -i, so the input is seeked before decoding. The offset 12.5 is written as
        // "12.500".
        args.push_back(formatString("%.3f", plan.offset));
    }
    // "file:" keeps a name from being read as another protocol.
    args.insert(args.end(), {"-i", "file:" + source.path, "-map", "0:a:0", "-vn", "-sn", "-dn", "-map_metadata", "-1"});
    // Sources with more than two channels are mixed down to stereo. A channel count of 0 (unknown)
    // is passed through untouched.
    if (source.channels > 2) args.insert(args.end(), {"-ac", "2"});
    const std::string rate = toString(plan.bitRate) + "k";
    const std::string name = plan.format->name;
    if (name == "mp3") {
        args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", rate, "-write_xing", "0", "-f", "mp3"});
    } else if (name == "opus") {
        args.insert(args.end(), {"-c:a", "libopus", "-b:a", rate, "-page_duration", "200000", "-f", "ogg"});
    } else if (name == "aac") {
        args.insert(args.end(), {"-c:a", "aac", "-b:a", rate, "-movflags", "empty_moov+default_base_moof",
                                 "-frag_duration", "1000000", "-f", "mp4"});
    } else {
        args.insert(args.end(), {"-c:a", "aac", "-b:a", rate, "-f", "adts"});
    }
    // Each packet leaves at once: the first bytes reach the client without waiting for a buffer.
    args.insert(args.end(), {"-flush_packets", "1", "pipe:1"});
    return args;
}

bool Transcoder::stream(HttpServerRequest& request, HttpServerResponse& response, const MediaSource& source,
                        const StreamWish& wish) {
    // The format is checked before anything else, so an unknown name gets 400 even for a file that
    // could have been sent as it is.
    if (!keepsOriginal(wish.format) && !TranscodeFormat::find(wish.format)) {
        answer(response, 400, "Unknown format \"" + wish.format + "\": mp3, opus, aac or adts\n");
        return true;
    }
    const std::shared_ptr<User>& user = request.getUser();
    const Plan chosen = plan(source, wish, user.get());
    if (!chosen.format) {
        // The untouched original goes through sendFile with the file's own content type. When it
        // cannot be opened, the 500 and false follow the header's error contract.
        OpenFile file(source.path);
        if (!file.isOpen()) {
            response.setStatus(500);
            return false;
        }
        return sendFile(request, response, file.fd(), source.contentType);
    }

    std::shared_ptr<TranscodeCache> cache;
    bool available;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cache = cache_;
        available = available_;
    }
    struct stat info;
    // A file that has gone away gets 404. The size and modification time feed the key, so an
    // edited file no longer matches its older cache entries.
    if (::stat(source.path.c_str(), &info) != 0) {
        response.setStatus(404);
        return false;
    }
    // A finished transcode of the whole file is an ordinary file: ranges, no encoder.
    const std::string key = TranscodeCache::keyOf(source.path, info.st_size, info.st_mtime, chosen.format->name,
                                                  chosen.bitRate);
    // Only offset-0 requests use the cache, because entries hold whole-file transcodes. The lookup
    // comes before the availability check, so cached transcodes still play without ffmpeg. A
    // cached file that cannot be opened falls through to encoding.
    if (cache && cache->enabled() && chosen.offset == 0) {
        const std::string cached = cache->find(key, chosen.format->extension);
        if (!cached.empty()) {
            OpenFile file(cached);
            if (file.isOpen()) {
                LOG_DEBUG(kCategory, "Sending \"%s\" from the cache", source.path.c_str());
                return sendFile(request, response, file.fd(), chosen.format->contentType);
            }
        }
    }
    if (!available) {
        answer(response, 503, "Transcoding is not available on this server: ffmpeg was not found.\n");
        return true;
    }

    const int64_t expected = expectedBytes(source, chosen.bitRate, chosen.offset);
    // The quota is tested against at least 1 byte, so even an unknown length still has to pass a
    // quota that is already used up.
    if (user && !user->checkDownloadQuota(std::max<int64_t>(expected, 1))) {
        response.setStatus(403);
        response.setSubStatus(HttpServerResponse::kSubStatusTransferQuota);
        return false;
    }
    const bool estimate = wish.estimateContentLength && expected > 0;
    // A HEAD request gets the headers a real stream would get, but takes no encoder slot, runs
    // nothing and records no transfer.
    if (request.isHead()) {
        setNoCacheHeaders(request, response);
        response.setHeader("Accept-Ranges", "none");
        response.setContentType(chosen.format->contentType);
        if (estimate) response.setContentLength(expected);
        response.flush();
        return true;
    }

    // The slot is held until stream() returns, which means for the whole of encode(), and its
    // destructor frees it.
    EncoderSlot slot(running_, maxEncoders_);
    if (!slot.held()) {
        response.setHeader("Retry-After", "5");
        answer(response, 503, "All encoders are busy; try again in a few seconds.\n");
        return true;
    }
    // -1 tells encode() to send no Content-Length.
    return encode(request, response, source, chosen, estimate ? expected : -1) ;
}

bool Transcoder::encode(HttpServerRequest& request, HttpServerResponse& response, const MediaSource& source,
                        const Plan& plan, int64_t declared) {
    std::string program;
    EncoderProcess::Limits limits;
    int stallMs;
    std::shared_ptr<TranscodeCache> cache;
    {
        // The settings are copied under the lock, as in stream(); a stall setting of 30 s becomes
        // a 30000 ms read wait.
        std::lock_guard<std::mutex> lock(mutex_);
        program = ffmpeg_;
        limits = limits_;
        stallMs = stallSeconds_ * 1000;
        cache = cache_;
    }
    EncoderProcess encoder;
    encoder.setErrorLineHandler(logEncoderLine, nullptr);
    std::string error;
    LOG_DEBUG(kCategory, "Transcoding \"%s\" to %s at %d kbit/s from %.3f s", source.path.c_str(), plan.format->name,
              plan.bitRate, plan.offset);
    if (!encoder.start(program, arguments(source, plan), limits, error)) {
        LOG_WARNING(kCategory, "Could not transcode \"%s\" [%s]", source.path.c_str(), error.c_str());
        answer(response, 500, "The file could not be transcoded.\n");
        return true;
    }

    std::vector<char> buffer(kReadBytes);
    size_t length = 0;
    // Nothing is sent until the first chunk arrives, so an encoder that fails at once gives a 500
    // instead of a 200 with an empty body.
    EncoderProcess::Read got = encoder.read(buffer.data(), buffer.size(), length, stallMs);
    if (got != EncoderProcess::Read::kData) {
        // Nothing came: the file is broken or the encoder hangs. Nothing was sent, so the client
        // gets an error instead of an empty stream.
        const int status = got == EncoderProcess::Read::kEnd ? encoder.finish(2000) : (encoder.kill(), -1);
        const std::string reason = lastLine(encoder.errors());
        LOG_WARNING(kCategory, "Could not transcode \"%s\" [%s]", source.path.c_str(),
                    (reason.empty() ? (got == EncoderProcess::Read::kTimeout ? std::string("no output in time")
                                                                            : EncoderProcess::describeStatus(status))
                                    : reason)
                        .c_str());
        answer(response, 500, "The file could not be transcoded.\n");
        return true;
    }

    setNoCacheHeaders(request, response);
    response.setHeader("Accept-Ranges", "none");
    response.setContentType(plan.format->contentType);
    if (declared >= 0) response.setContentLength(declared);

    // The whole file's transcode goes to the cache beside the client.
    std::string part;
    int partFd = -1;
    // The key is rebuilt from a fresh stat. If that stat fails the key is empty and nothing is
    // cached, and offset streams are never cached.
    const std::string key =
        cache && cache->enabled() && plan.offset == 0
            ? [&] {
                  struct stat info;
                  if (::stat(source.path.c_str(), &info) != 0) return std::string();
                  return TranscodeCache::keyOf(source.path, info.st_size, info.st_mtime, plan.format->name,
                                               plan.bitRate);
              }()
            : std::string();
    if (!key.empty()) {
        part = cache->partPath(key);
        // O_EXCL refuses a file that already sits at that path. On any open failure partFd stays
        // -1 and the client is served without caching.
        partFd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }

    const std::shared_ptr<User>& user = request.getUser();
    const std::shared_ptr<Session>& session = request.getSession();
    // With no user the limit is -1, and no bandwidth wait is done.
    const int32_t limit = user ? user->getMaxBandwidth() : -1;
    BandwidthMeter meter(nowMilliseconds());
    const int64_t startTime = now();
    int64_t lastReport = startTime;
    int64_t sent = 0;
    bool clientLeft = false;
    bool stalled = false;

    for (;;) {
        // The first pass writes the chunk read before the loop. A short or failed write to the
        // part file removes it, and the client keeps receiving data.
        if (partFd >= 0 && ::write(partFd, buffer.data(), length) != static_cast<ssize_t>(length)) {
            ::close(partFd);
            partFd = -1;
            ::unlink(part.c_str());
        }
        size_t toSend = length;
        // A declared length is never exceeded. With 1000 declared, 900 sent and a 300-byte chunk,
        // 100 bytes go out. After that toSend is 0, but reading goes on so the encoder can finish
        // and the part file still receives every byte.
        if (declared >= 0) toSend = static_cast<size_t>(std::min<int64_t>(toSend, declared - sent));
        if (toSend > 0) {
            // A failed write means the client is gone.
            if (!response.write(buffer.data(), toSend, HttpServerResponse::Flush::kYes)) {
                clientLeft = true;
                break;
            }
            sent += static_cast<int64_t>(toSend);
            meter.add(toSend, nowMilliseconds());
        }
        if (limit >= 0) {
            // Waits, yielding, while the meter's rate is above the limit; an interrupt ends the
            // wait and then stops the stream below.
            while (limit < meter.rate() && !interrupted()) {
                meter.update(nowMilliseconds());
                yieldWorker();
            }
        }
        if (interrupted()) {
            clientLeft = true;
            break;
        }
        const int64_t second = now();
        // now() changes once a second, so the session's bandwidth attribute is rewritten at most
        // once per second.
        if (session && second != lastReport) {
            session->setAttribute(kBandwidthAttribute, toString(meter.rate()));
            lastReport = second;
        }
        got = encoder.read(buffer.data(), buffer.size(), length, stallMs);
        if (got == EncoderProcess::Read::kEnd) break;
        if (got == EncoderProcess::Read::kTimeout) {
            stalled = true;
            break;
        }
    }

    bool whole = false;
    // Only an encoder that ended on its own is waited on; whole needs exit status 0 within 10 s.
    if (clientLeft || stalled) {
        // Stopped at once: a client that left costs no more encoding.
        encoder.kill();
        if (stalled) LOG_WARNING(kCategory, "Stopped transcoding \"%s\" [no output in time]", source.path.c_str());
        else LOG_DEBUG(kCategory, "Stopped transcoding \"%s\": the client left", source.path.c_str());
    } else {
        const int status = encoder.finish(10000);
        whole = status == 0;
        if (!whole) {
            const std::string reason = lastLine(encoder.errors());
            LOG_WARNING(kCategory, "Could not transcode \"%s\" to the end [%s]", source.path.c_str(),
                        (reason.empty() ? EncoderProcess::describeStatus(status) : reason).c_str());
        }
    }

    // Example: with 3,200,000 bytes declared and 3,150,000 sent, 50,000 zero bytes follow in
    // pieces of 16384, 16384, 16384 and 848. A failed write stops the padding.
    if (whole && declared > sent) {
        // The estimate was high: the promised length is kept, and players skip the padding.
        const std::vector<char> zeros(16384, 0);
        while (sent < declared) {
            const size_t piece = static_cast<size_t>(std::min<int64_t>(declared - sent, zeros.size()));
            if (!response.write(zeros.data(), piece)) break;
            sent += static_cast<int64_t>(piece);
        }
    }
    // Taken on every early stop or failed encode, before the final flush.
    if (!whole) response.abandon();
    response.flush();
    if (session) session->setAttribute(kBandwidthAttribute, "0");

    // The part becomes a cache entry only when the encoder succeeded and the file closed cleanly;
    // otherwise it is deleted. It holds the full encoder output even when the client got less than
    // that because of a low estimate.
    if (partFd >= 0) {
        const bool written = ::close(partFd) == 0;
        if (whole && written)
            cache->commit(part, key, plan.format->extension);
        else
            ::unlink(part.c_str());
    }
    // The bytes recorded are those the client actually got, padding included.
    if (sent > 0 && user) {
        if (DownloadAccounting* accounting = DownloadAccounting::installed())
            accounting->recordTransfer(*user, startTime, sent);
    }
    // Always true: every path in encode() sent an error answer or started a stream.
    return true;
}
