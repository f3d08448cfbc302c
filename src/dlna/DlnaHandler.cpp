/*
 * Serves every HTTP request that arrives under the UPnP prefix. handle() first applies the network
 * rule to the remote address, then routes GENA subscriptions and the three description documents,
 * none of which need an account. Everything else needs the configured account: a per-request
 * ContentDirectory::Context is built from it, from the library viewer for the device's address and
 * from a base URL the device can reach. That context is then passed to control() for SOAP calls,
 * to media() for streaming tracks, or to picture() for artwork. Replies go out whole through
 * answer(), except media, which is handed to sendFile or the transcoder.
 */
#include "dlna/DlnaHandler.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "core/LogManager.h"
#include "dlna/Descriptions.h"
#include "dlna/EventPublisher.h"
#include "dlna/LocalAddress.h"
#include "dlna/MediaFormats.h"
#include "dlna/Soap.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/SendFile.h"
#include "imaging/Thumbnailer.h"
#include "media/PictureFinder.h"
#include "transcode/Transcoder.h"
#include "security/User.h"
#include "security/UserManager.h"

namespace {
const char* const kCategory = "Dlna";

// Sends a complete body with an exact Content-Length and flushes it. It always returns true, so
// the caller reports the request as handled.
bool answer(HttpServerResponse& response, int status, const std::string& type, const std::string& body) {
    response.setStatus(status);
    response.setContentType(type);
    response.setContentLength(static_cast<int64_t>(body.size()));
    response.write(body, HttpServerResponse::Flush::kYes);
    return true;
}

// Description documents and SOAP replies are marked no-cache so that devices re-read them, for
// example after the update ID changes.
bool answerXml(HttpServerResponse& response, const std::string& body, int status = 200) {
    response.setHeader("Cache-Control", "no-cache");
    return answer(response, status, "text/xml; charset=\"utf-8\"", body);
}

// SOAP faults go out with HTTP status 500 and the UPnP error code inside the envelope.
bool fault(HttpServerResponse& response, int code, const std::string& description) {
    return answerXml(response, Soap::fault(code, description), 500);
}

// Accepts only 1 to 10 plain digits, so std::stoll cannot throw or overflow, and then caps the
// value at the ui4 maximum. For example, "4294967295" passes, while "4294967296" has ten digits
// but is refused, and so are "-1" and "".
bool readCount(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoll(text);
    return value <= 0xffffffffLL;
}

// Judges by the file name's extension alone, through the media format table; unknown names are not
// pictures.
bool isPictureName(const std::string& path) {
    const MediaFormat* format = MediaFormats::ofName(path);
    return format && format->kind == MediaFormat::Kind::kImage;
}
}  // namespace

DlnaHandler::DlnaHandler(const Settings& settings, EventPublisher* events)
    : settings_(settings), networks_(settings.networks), events_(events) {}

// Keeps the low 32 bits of the library revision, because the UPnP update ID is a ui4. Without a
// library it reports 0.
uint32_t DlnaHandler::systemUpdateId() {
    Library* library = Library::instance();
    return library ? static_cast<uint32_t>(library->revision() & 0xffffffffu) : 0;
}

std::string DlnaHandler::baseUrl(const HttpServerRequest& request) const {
    // The address the device reached us at: its Host when that is an address, else the address
    // the system would answer it from.
    const std::string& host = request.getHost();
    const std::string name = host.substr(0, host.find(':'));
    uint32_t address = 0;
    std::string authority;
    if (NetworkRule::parseAddress(name, address) && host.find_first_not_of("0123456789.:") == std::string::npos &&
        host.size() <= 21) {
        authority = host;
    } else {
        // A configured listening address wins over the wildcard. Otherwise the local address that
        // faces the device is used, together with the configured port.
        const bool bound = !settings_.address.empty() && settings_.address != "0.0.0.0";
        authority = (bound ? settings_.address : LocalAddress::towards(request.getRemoteAddress())) + ":" +
                    std::to_string(settings_.port);
    }
    return (settings_.secure ? "https://" : "http://") + authority;
}

bool DlnaHandler::handle(HttpServerRequest& request, HttpServerResponse& response) {
    const std::string address = request.getRemoteAddress();
    // Checked before anything else, so even description documents are refused outside the rule.
    if (!networks_.admits(address)) {
        LOG_DEBUG(kCategory, "Refused \"%s\" from %s, outside the network rule", request.getUri().c_str(), address.c_str());
        response.setStatus(403);
        return false;
    }
    // Strips the prefix but keeps its final slash, since its length minus one is used. For
    // example, "/upnp/description.xml" becomes "/description.xml".
    const std::string path = request.getUri().substr(std::char_traits<char>::length(Descriptions::kPrefix) - 1);
    const std::string& method = request.getMethod();

    // Event paths are routed before the method check below, so SUBSCRIBE and UNSUBSCRIBE are
    // allowed only here.
    if (path.compare(0, 7, "/event/") == 0) return subscription(request, response, path.substr(7));
    if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE") {
        response.setStatus(405);
        return false;
    }
    // The three descriptions are served to any method but POST, without needing an account.
    if (path == "/description.xml" && method != "POST")
        return answerXml(response, Descriptions::device(settings_.friendlyName, settings_.uuid));
    if (path == "/ContentDirectory.xml" && method != "POST") return answerXml(response, Descriptions::contentDirectory());
    if (path == "/ConnectionManager.xml" && method != "POST") return answerXml(response, Descriptions::connectionManager());

    // Everything else is the account's library, as seen from the device's address.
    User account;
    UserManager* users = UserManager::instance();
    // With no account configured, or none found by that name, there is no library to show, so the
    // request is refused with 503.
    if (settings_.account.empty() || !users || !users->findUserByName(settings_.account, &account)) {
        response.setStatus(503);
        return false;
    }
    ContentDirectory::Context context;
    // Without a library instance the viewer keeps its default value.
    if (Library* library = Library::instance()) context.viewer = library->viewer(account, address);
    context.accountId = account.dbId();
    context.baseUrl = baseUrl(request);

    if (path.compare(0, 9, "/control/") == 0) {
        if (method != "POST") {
            response.setStatus(405);
            return false;
        }
        return control(request, response, path.substr(9), context);
    }
    // The remainder after "/media/" is the track id, possibly followed by an extension.
    if (path.compare(0, 7, "/media/") == 0 && method != "POST")
        return media(request, response, path.substr(7), context.viewer, account);
    if (path.compare(0, 5, "/art/") == 0 && method != "POST") return picture(request, response, path.substr(5), context.viewer);
    response.setStatus(404);
    return false;
}

bool DlnaHandler::subscription(HttpServerRequest& request, HttpServerResponse& response, const std::string& service) {
    const std::string& method = request.getMethod();
    // Also refused when no event publisher was given, so subscriptions are then unsupported.
    if ((method != "SUBSCRIBE" && method != "UNSUBSCRIBE") || !events_) {
        response.setStatus(405);
        return false;
    }
    std::string sid, callback, nt, timeout;
    request.getHeader("sid", sid);
    request.getHeader("callback", callback);
    request.getHeader("nt", nt);
    request.getHeader("timeout", timeout);
    if (method == "UNSUBSCRIBE") {
        // An unsubscribe needs a SID, and a SID sent together with CALLBACK or NT is a bad request
        // (400). Otherwise the publisher's status is returned.
        const int status = sid.empty() || !callback.empty() || !nt.empty() ? 400 : events_->unsubscribe(service, sid);
        return answer(response, status, "text/plain", std::string());
    }
    const EventPublisher::Answer result =
        events_->subscribe(service, request.getRemoteAddress(), callback, nt, sid, timeout);
    // SID, TIMEOUT and SERVER headers go out only on success; any other status is sent with an
    // empty body.
    if (result.status == 200) {
        response.setHeader("SID", result.sid);
        response.setHeader("TIMEOUT", "Second-" + std::to_string(result.timeout));
        response.setHeader("SERVER", Descriptions::serverHeader());
    }
    return answer(response, result.status, "text/plain", std::string());
}

bool DlnaHandler::control(HttpServerRequest& request, HttpServerResponse& response, const std::string& service,
                          const ContentDirectory::Context& context) {
    Soap::Call call;
    std::string error;
    // A body that does not parse as a SOAP call is answered with the same 401 fault as an unknown
    // action.
    if (!Soap::parse(request.getBody(), call, error)) {
        LOG_DEBUG(kCategory, "Unreadable control call from %s [%s]", request.getRemoteAddress().c_str(), error.c_str());
        return fault(response, 401, "Invalid Action");
    }
    if (service == "ContentDirectory") {
        const std::string type = Descriptions::kContentDirectoryType;
        if (call.action == "GetSearchCapabilities")
            return answerXml(response, Soap::answer(type, call.action, {{"SearchCaps", ContentDirectory::kSearchCapabilities}}));
        if (call.action == "GetSortCapabilities")
            return answerXml(response, Soap::answer(type, call.action, {{"SortCaps", ContentDirectory::kSortCapabilities}}));
        if (call.action == "GetSystemUpdateID")
            return answerXml(response, Soap::answer(type, call.action, {{"Id", std::to_string(systemUpdateId())}}));
        if (call.action == "Browse" || call.action == "Search") {
            int64_t start = 0, count = 0;
            // Both paging arguments must be present and valid ui4 numbers. A count of 0 passes
            // this check, and its meaning is left to ContentDirectory.
            if (!readCount(call.argument("StartingIndex"), start) || !readCount(call.argument("RequestedCount"), count))
                return fault(response, 402, "Invalid Args");
            const ContentDirectory directory(*Library::instance());
            ContentDirectory::Result result;
            if (call.action == "Browse") {
                const std::string flag = call.argument("BrowseFlag");
                // Any other browse flag is refused before the library is touched.
                if (flag != "BrowseMetadata" && flag != "BrowseDirectChildren") return fault(response, 402, "Invalid Args");
                result = directory.browse(context, call.argument("ObjectID"), flag == "BrowseMetadata", call.argument("Filter"),
                                          start, count, call.argument("SortCriteria"));
            } else {
                result = directory.search(context, call.argument("ContainerID"), call.argument("SearchCriteria"),
                                          call.argument("Filter"), start, count);
            }
            // Turns ContentDirectory's error codes into fault texts; any code not listed here gets
            // "Invalid Args".
            if (result.error != 0) {
                const char* text = result.error == 701   ? "No such object"
                                   : result.error == 708 ? "Unsupported or invalid search criteria"
                                   : result.error == 709 ? "Unsupported or invalid sort criteria"
                                   : result.error == 710 ? "No such container"
                                                         : "Invalid Args";
                return fault(response, result.error, text);
            }
            // UpdateID is read again from the library revision, after the result was built.
            return answerXml(response, Soap::answer(type, call.action,
                                                    {{"Result", result.didl},
                                                     {"NumberReturned", std::to_string(result.returned)},
                                                     {"TotalMatches", std::to_string(result.total)},
                                                     {"UpdateID", std::to_string(systemUpdateId())}}));
        }
    } else if (service == "ConnectionManager") {
        const std::string type = Descriptions::kConnectionManagerType;
        if (call.action == "GetProtocolInfo") {
            std::string source;
            // Joins every source protocol info with commas. Sink stays empty because this device
            // only serves content.
            for (const std::string& info : MediaFormats::sourceProtocolInfos()) source += (source.empty() ? "" : ",") + info;
            return answerXml(response, Soap::answer(type, call.action, {{"Source", source}, {"Sink", ""}}));
        }
        if (call.action == "GetCurrentConnectionIDs")
            return answerXml(response, Soap::answer(type, call.action, {{"ConnectionIDs", "0"}}));
        if (call.action == "GetCurrentConnectionInfo") {
            // Only the default connection exists: devices fetch media with plain HTTP requests.
            if (call.argument("ConnectionID") != "0") return fault(response, 706, "Invalid connection reference");
            return answerXml(response, Soap::answer(type, call.action,
                                                    {{"RcsID", "-1"}, {"AVTransportID", "-1"}, {"ProtocolInfo", ""},
                                                     {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"},
                                                     {"Direction", "Output"}, {"Status", "OK"}}));
        }
    } else {
        response.setStatus(404);
        return false;
    }
    // Reached by any action not named above in either of the two known services.
    return fault(response, 401, "Invalid Action");
}

bool DlnaHandler::media(HttpServerRequest& request, HttpServerResponse& response, const std::string& rest,
                        const Library::Viewer& viewer, const User& account) {
    // The id is the text before the first dot, so "42.flac" gives 42. At most 18 digits keeps
    // std::stoll within int64. A track the viewer may not see is answered 404, just like a missing
    // one.
    const std::string digits = rest.substr(0, rest.find('.'));
    Library::Track track;
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos ||
        !Library::instance()->track(viewer, std::stoll(digits), track)) {
        response.setStatus(404);
        return false;
    }
    struct stat info;
    // The catalogue entry alone is not enough: the file must still exist and be a regular file.
    if (::stat(track.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        response.setStatus(404);
        return false;
    }
    const MediaFormat* format = MediaFormats::ofName(track.name);
    const std::string mimeType = format ? format->mimeType : "application/octet-stream";
    // A file name without a known format is sent as octet-stream and treated as audio.
    const MediaFormat::Kind kind = format ? format->kind : MediaFormat::Kind::kAudio;
    // The MP3 resource of music in another format: made on the fly.
    std::string asked;
    // Only audio can be converted, and only when the URL carries format=mp3. The DLNA headers then
    // describe MP3 rather than the source format.
    const bool converted = kind == MediaFormat::Kind::kAudio && request.getParameter("format", asked) && asked == "mp3";
    response.setHeader("transferMode.dlna.org", kind == MediaFormat::Kind::kImage ? "Interactive" : "Streaming");
    response.setHeader("contentFeatures.dlna.org", converted ? MediaFormats::contentFeatures("MP3", kind)
                                                             : MediaFormats::contentFeatures(format ? format->profile : "", kind));
    if (kind != MediaFormat::Kind::kImage) response.setHeader("realTimeInfo.dlna.org", "DLNA.ORG_TLAG=*");
    OpenFile file(track.path);
    if (!file.isOpen()) {
        response.setStatus(500);
        return false;
    }
    // The account's quota and bandwidth limit hold for what devices fetch in its name.
    request.setUser(std::make_shared<User>(account));
    // Players fetch a track in many ranges; its start is the one worth a line.
    std::string range;
    // Logs only GET requests that either carry no Range or ask from byte 0, for example
    // "bytes=0-", so each playback makes one line.
    if (!request.isHead() && (!request.getHeader("range", range) || range.find("=0-") != std::string::npos))
        LOG_INFO(kCategory, "Device at %s playing \"%s\"", request.getRemoteAddress().c_str(), track.path.c_str());
    // Pictures are sent as stored, never through the transcoder.
    if (kind == MediaFormat::Kind::kImage) return sendFile(request, response, file.fd(), mimeType);
    // As it is, unless the MP3 resource was asked for or the account's maximum bit rate is lower.
    MediaSource source;
    source.path = track.path;
    source.codec = track.codec;
    source.bitRate = static_cast<int>(track.bitRate);
    source.lengthMs = track.lengthMs;
    source.sampleRate = static_cast<int>(track.sampleRate);
    source.channels = static_cast<int>(track.channels);
    source.contentType = mimeType;
    // An empty wish leaves the output format to the transcoder and the account's limits.
    StreamWish wish;
    if (converted) wish.format = "mp3";
    return Transcoder::instance().stream(request, response, source, wish);
}

bool DlnaHandler::picture(HttpServerRequest& request, HttpServerResponse& response, const std::string& rest,
                          const Library::Viewer& viewer) {
    // "album/<id>", "artist/<id>", "track/<id>" or "folder/<share>/<folder>".
    const size_t slash = rest.find('/');
    // Without a slash, slash is npos, the loop below never runs, and the empty id list leads to
    // 404.
    const std::string kind = rest.substr(0, slash);
    std::vector<int64_t> ids;
    // Splits up to three numeric parts after the kind and trims any extension from each. For
    // example, "folder/4/17.jpg" gives {4, 17}. Each part must be 1 to 18 digits, or the whole
    // list is cleared.
    for (size_t at = slash; at != std::string::npos && ids.size() < 3;) {
        const size_t next = rest.find('/', at + 1);
        std::string part = rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        part = part.substr(0, part.find('.'));
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos) {
            ids.clear();
            break;
        }
        ids.push_back(std::stoll(part));
        at = next;
    }
    Library& library = *Library::instance();
    Library::PictureSources sources;
    bool found = false;
    // The kind must match the exact number of ids: "album/3/4" matches nothing, so it gets 404.
    if (kind == "album" && ids.size() == 1) found = library.albumPictureSources(viewer, ids[0], sources);
    if (kind == "artist" && ids.size() == 1) found = library.artistPictureSources(viewer, ids[0], sources);
    if (kind == "track" && ids.size() == 1) found = library.trackPictureSources(viewer, ids[0], sources);
    if (kind == "folder" && ids.size() == 2) found = library.folderPictureSources(viewer, ids[0], ids[1], sources);
    if (!found) {
        response.setStatus(404);
        return false;
    }

    const PictureFinder finder;
    PictureSource source;
    // For a track that is itself a picture file, the file is used directly instead of searching
    // for artwork.
    if (kind == "track" && !sources.tracks.empty() && isPictureName(sources.tracks.front())) {
        source.kind = PictureSource::Kind::kFile;
        source.path = sources.tracks.front();
    } else if (kind == "artist") {
        source = finder.findArtist(sources.folders);
    } else {
        source = finder.findAlbum(sources.tracks, sources.folders);
    }
    std::shared_ptr<const MetadataImage> image = finder.load(source);
    // When nothing loads from the chosen source, the first listed picture file is tried.
    if (!image && !sources.pictureFiles.empty()) {
        PictureSource file;
        file.kind = PictureSource::Kind::kFile;
        file.path = sources.pictureFiles.front();
        image = finder.load(file);
    }
    std::string type = image ? image->mimeType : std::string();
    // Lowercased so that a tag's "IMAGE/JPEG" passes the raster check below.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The type comes from a tag: only raster pictures go out.
    if (!image || image->data.empty() ||
        (type != "image/jpeg" && type != "image/jpg" && type != "image/png" && type != "image/gif" && type != "image/webp")) {
        response.setStatus(404);
        return false;
    }
    std::string sizeText;
    int size = 0;
    // The size must be 1 to 5 digits, so std::stoi cannot overflow; anything else leaves 0 and the
    // original picture.
    if (request.getParameter("size", sizeText) && !sizeText.empty() && sizeText.size() <= 5 &&
        sizeText.find_first_not_of("0123456789") == std::string::npos)
        size = std::stoi(sizeText);

    std::string body;
    // A failed scaling is answered 404 rather than sending the original.
    if (size > 0) {
        Thumbnailer::Picture scaled;
        std::string error;
        if (!Thumbnailer::instance().thumbnail(image->data.data(), image->data.size(), size, scaled, error)) {
            LOG_DEBUG(kCategory, "Picture not scaled [%s]", error.c_str());
            response.setStatus(404);
            return false;
        }
        type = scaled.mimeType;
        body.assign(scaled.data.begin(), scaled.data.end());
    } else {
        // The nonstandard "image/jpg" found in tags is sent as "image/jpeg".
        if (type == "image/jpg") type = "image/jpeg";
        body.assign(image->data.begin(), image->data.end());
    }
    // A picture scaled to 160 or less gets a thumbnail profile. Originals and larger sizes get the
    // large profile, and types other than JPEG or PNG get no profile. For example, size=120 with a
    // JPEG gives JPEG_TN.
    const bool thumbnail = size > 0 && size <= 160;
    const std::string profile = type == "image/jpeg" ? (thumbnail ? "JPEG_TN" : "JPEG_LRG")
                                : type == "image/png" ? (thumbnail ? "PNG_TN" : "PNG_LRG")
                                                      : "";
    response.setHeader("transferMode.dlna.org", "Interactive");
    response.setHeader("contentFeatures.dlna.org", MediaFormats::contentFeatures(profile, MediaFormat::Kind::kImage));
    // Devices may keep the picture for 86400 seconds.
    response.setHeader("Cache-Control", "max-age=86400");
    return answer(response, 200, type, body);
}
