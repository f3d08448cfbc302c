// The methods that send media: streams and downloads through the same sending code as the share
// links (ranges, quota, bandwidth limit, statistics, last played), pictures and lyrics.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/SendFile.h"
#include "http/Session.h"
#include "media/Indexer.h"
#include "media/ShareHandler.h"
#include "security/User.h"
#include "subsonic/Call.h"
#include "subsonic/Pictures.h"
#include "library/UserData.h"
#include "transcode/Transcoder.h"

namespace subsonic {
namespace {
constexpr const char* kCategory = "SubsonicHandler";

// Streams and downloads share this path. The steps run in order: role check, required id, a lookup
// through the viewer, a regular-file check and an open, then recording in the session, and finally
// transcoding or a raw send. A refusal from the sender is turned back into an API error.
void sendTrack(Call& call, bool play) {
    // The browser role is refused with error 50 before any parameter is read.
    if (call.user->isRoleBrowser()) return call.notAuthorised(play ? "streaming" : "downloading");
    std::string text;
    if (!call.require("id", text)) return;
    const Id id = Id::parse(text);
    Library::Track track;
    // An id of another kind ("al-3") gets the same "Song not found" as a track the viewer may not
    // see.
    if (id.kind != Id::Kind::kTrack || !Library::instance()->track(call.viewer, id.number, track))
        return call.notFound("Song");
    struct stat info;
    // A directory, or a file gone since indexing, answers 70 "File not found" instead of failing
    // inside the sender.
    if (::stat(track.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return call.notFound("File");
    // The file is opened on both paths. Downloads send from its descriptor; streams read
    // `track.path` themselves, so here the open only confirms the file can be read.
    OpenFile file(track.path);
    if (!file.isOpen()) return call.notFound("File");

    const std::shared_ptr<Session>& session = call.request.getSession();
    // HEAD requests and calls without a session record nothing: no last played, no last download
    // and no now-playing entry.
    if (!call.request.isHead() && session) {
        if (play) {
            session->setAttribute(ShareHandler::kLastPlayedAttribute, track.hash);
            LOG_INFO(kCategory, "User \"%s\" playing \"%s\"", call.user->name().c_str(), track.path.c_str());
            UserData::NowPlaying playing;
            playing.userId = call.user->dbId();
            playing.userName = call.user->name();
            playing.trackId = track.id;
            playing.since = now();
            // The client name from parameter "c" becomes the player shown by getNowPlaying.
            playing.player = call.text("c");
            UserData::instance()->setNowPlaying(playing);
        } else {
            session->setAttribute(ShareHandler::kLastDownloadAttribute, track.hash);
        }
    }
    // The extension is what follows the last dot of the name: "song.flac" gives "flac", and a name
    // without a dot gives an empty extension.
    const size_t dot = track.name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : track.name.substr(dot + 1);
    bool sent;
    if (play) {
        // The app's wish and the user's maximum bit rate decide whether it is transcoded.
        MediaSource source;
        source.path = track.path;
        source.codec = track.codec;
        source.bitRate = static_cast<int>(track.bitRate);
        source.lengthMs = track.lengthMs;
        source.sampleRate = static_cast<int>(track.sampleRate);
        source.channels = static_cast<int>(track.channels);
        source.contentType = call.contentType(extension);
        StreamWish wish;
        wish.format = call.text("format");
        // A format the encoder does not make ("flac", "wav") is sent as it is, as apps expect
        // of a server that cannot make it.
        if (!wish.format.empty() && !TranscodeFormat::find(wish.format)) wish.format.clear();
        // Negative values are clamped to 0, so "-5" becomes 0.
        wish.maxBitRate = static_cast<int>(std::max<int64_t>(0, call.integer("maxBitRate", 0)));
        wish.timeOffset = static_cast<double>(std::max<int64_t>(0, call.integer("timeOffset", 0)));
        // Only the exact text "true" turns this on.
        wish.estimateContentLength = call.text("estimateContentLength") == "true";
        sent = Transcoder::instance().stream(call.request, call.response, source, wish);
    } else {
        sent = sendFile(call.request, call.response, file.fd(), call.contentType(extension));
    }
    // The sender has written the whole response, so `sent` keeps the answer from also being
    // written.
    if (sent) {
        call.sent = true;
        return;
    }
    // The status the sender left is read before the response is reset to 200 without Retry-After.
    // The failed answer then goes out as an ordinary API reply: 403 becomes error 50, 404 becomes
    // 70, 503 becomes 0 with a retry hint, and anything else is a generic 0.
    const int status = call.response.getStatus();
    call.response.setStatus(200);
    call.response.setSubStatus(0);
    call.response.removeHeader("Retry-After");
    // Refused before anything was sent: the app is told in its own terms.
    if (status == 403) return call.answer.fail(50, "The download quota of " + call.user->name() + " is used up");
    if (status == 404) return call.notFound("File");
    if (status == 503) return call.answer.fail(0, "The server cannot transcode now; try again shortly");
    call.answer.fail(0, "The file could not be sent");
}
}  // namespace

// The two methods differ only in the play flag: play records now playing and may transcode, while
// download sends the bytes as stored.
void stream(Call& call) { sendTrack(call, true); }
void download(Call& call) { sendTrack(call, false); }

void getCoverArt(Call& call) {
    std::string text;
    if (!call.require("id", text)) return;
    const int64_t size = call.integer("size", 0);
    Picture picture;
    // `size` 0 asks for the picture as stored.
    if (!findPicture(call.viewer, Id::parse(text), size, picture)) return call.notFound("Cover art");
    const std::string etag = "\"" + picture.validator + "\"";
    std::string asked;
    // ETag and Cache-Control are set before the check, so a 304 carries them too.
    call.response.setHeader("ETag", etag);
    call.response.setHeader("Cache-Control", "private, max-age=86400");
    // Only an exact match counts, so a list of tags or a weak "W/" tag gets the full picture.
    if (call.request.getHeader("if-none-match", asked) && asked == etag) {
        call.response.setStatus(304);
        call.response.setContentLength(0);
        // The empty flushed write sends the 304's headers with no body.
        call.response.write(std::string(), HttpServerResponse::Flush::kYes);
        call.sent = true;
        return;
    }
    call.response.setContentType(picture.mimeType);
    call.response.setContentLength(static_cast<int64_t>(picture.data.size()));
    call.response.write(picture.data, HttpServerResponse::Flush::kYes);
    call.sent = true;
}

namespace {
// "[mm:ss.xx]text" lines of LRC; false when a line has no time.
bool parseLrc(const std::string& text, std::vector<std::pair<int64_t, std::string>>& lines) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        unsigned minutes = 0, seconds = 0, hundredths = 0;
        int consumed = 0;
        // `%n` is stored only when the closing ']' matched too, so "[01:02.03 text" returns 3 but
        // leaves `consumed` at 0 and fails here.
        if (std::sscanf(line.c_str(), "[%u:%u.%u]%n", &minutes, &seconds, &hundredths, &consumed) < 3 || consumed == 0) {
            // Tags such as "[ar:Someone]" carry no line.
            if (line[0] == '[' && line.find(']') != std::string::npos && !isdigit(static_cast<unsigned char>(line[1])))
                continue;
            return false;
        }
        // "[01:02.50]" gives (1*60+2)*1000 + 50*10 = 62500 ms.
        lines.emplace_back((minutes * 60 + seconds) * 1000 + hundredths * 10, line.substr(static_cast<size_t>(consumed)));
    }
    // Text holding only tags and blank lines is not treated as synced.
    return !lines.empty();
}
}  // namespace

void getLyricsBySongId(Call& call) {
    std::string text;
    if (!call.require("id", text)) return;
    const Id id = Id::parse(text);
    Library::Track track;
    if (id.kind != Id::Kind::kTrack || !Library::instance()->track(call.viewer, id.number, track))
        return call.notFound("Song");
    MetadataMap values;
    // Without an indexer `values` stays empty and the answer is an empty lyricsList.
    if (Indexer* indexer = Indexer::instance()) indexer->readMetadata(track.path, &values, nullptr);
    Element& list = call.answer.root().child("lyricsList");
    // The list is declared before the checks, so a track without lyrics still answers an empty
    // structuredLyrics.
    list.list("structuredLyrics");
    std::vector<std::pair<int64_t, std::string>> timed;
    const auto synced = values.find("mdSyncedLyrics");
    const auto plain = values.find("mdLyrics");
    // Synced lyrics win. When they fail to parse, the plain ones are used instead.
    const bool isSynced = synced != values.end() && parseLrc(synced->second, timed);
    if (!isSynced && (plain == values.end() || plain->second.empty())) return;
    Element& lyrics = list.item("structuredLyrics");
    lyrics.text("displayArtist", track.artist).text("displayTitle", track.title).text("lang", "xxx");
    lyrics.boolean("synced", isSynced);
    lyrics.list("line");
    if (isSynced) {
        // Each synced line carries its start in milliseconds.
        for (const auto& [start, line] : timed) lyrics.item("line").number("start", start).content(line);
        return;
    }
    // Plain lines go out in order with no start, blank ones included.
    std::istringstream in(plain->second);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lyrics.item("line").content(line);
    }
}

}  // namespace subsonic
