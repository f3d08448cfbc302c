#include "media/ShareHandler.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "config/DatabaseNames.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/SendFile.h"
#include "http/Session.h"
#include "media/ShareManager.h"
#include "security/User.h"
#include "site/Site.h"
#include "transcode/Transcoder.h"

namespace {
constexpr const char* kCategory = "ShareHandler";

// The site's type for the extension, or the handler's default.
std::string contentType(const Site* site, const std::string& extension) {
    return site ? site->getMimeType(extension, ShareHandler::kDefaultContentType) : ShareHandler::kDefaultContentType;
}

// The dbIds of the shares that admit the user at the address.
std::vector<int64_t> admittingShares(const User& user, const std::string& remoteAddress) {
    std::vector<int64_t> ids;
    ShareManager* shares = ShareManager::instance();
    if (!shares) return ids;
    for (const Share& share : shares->getShares()) {
        if (share.checkPermission(user, remoteAddress)) ids.push_back(share.dbId());
    }
    return ids;
}

// The item with that hash in one of the shares: its path (empty when there is none) and what the
// tags told of its audio.
MediaSource findItem(sqlite3x::connection& connection, const std::vector<int64_t>& shareIds, const std::string& hash) {
    // One placeholder per share: only their number shapes the text.
    std::string sql =
        "SELECT path,mdCodec,mdBitRate,mdLengthMs,mdSampleRate,mdChannels FROM [items] WHERE shareId IN (?";
    for (size_t i = 1; i < shareIds.size(); ++i) sql += ",?";
    sql += ") AND hash=? LIMIT 1";
    // Every stream runs it: the compiled statement stays with the connection.
    sqlite3x::command query(connection, sql, sqlite3x::command::Reuse::kYes);
    int index = 1;
    for (int64_t id : shareIds) query.bind(index++, id);
    query.bind(index, hash);
    MediaSource source;
    sqlite3x::reader row = query.executeReader();
    if (!row.read()) throw std::runtime_error("nothing to read");
    source.path = row.getString(0);
    source.codec = row.isNull(1) ? std::string() : row.getString(1);
    source.bitRate = row.isNull(2) ? 0 : row.getInt(2);
    source.lengthMs = row.isNull(3) ? 0 : row.getInt64(3);
    source.sampleRate = row.isNull(4) ? 0 : row.getInt(4);
    source.channels = row.isNull(5) ? 0 : row.getInt(5);
    return source;
}
}  // namespace

void ShareHandler::registerKind() {
    HttpServer::registerHandlerKind(kName, [] { return std::make_unique<ShareHandler>(); });
}

bool ShareHandler::handle(HttpServerRequest& request, HttpServerResponse& response) {
    LOG_DEBUG(kCategory, "Handling \"%s\"", request.getUri().c_str());

    const std::shared_ptr<Session>& session = request.getSession();
    const std::shared_ptr<User>& user = request.getUser();
    if (!session) {
        response.setStatus(401);
        return false;
    }
    if (user && user->isRoleBrowser()) {
        response.setStatus(401);
        return false;
    }

    const std::string sitePath = request.getSitePath();
    const size_t slash = sitePath.rfind('/');
    const std::string hash = slash == std::string::npos ? std::string() : sitePath.substr(slash + 1);
    if (hash.empty()) {
        response.setStatus(500);
        return false;
    }
    LOG_DEBUG(kCategory, "Hash \"%s\" was requested", hash.c_str());

    const std::vector<int64_t> shareIds =
        user ? admittingShares(*user, request.getRemoteAddress()) : std::vector<int64_t>();
    if (shareIds.empty()) {
        response.setStatus(403);
        return false;
    }

    MediaSource source;
    {
        ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kShared);
        if (connection) {
            try {
                source = findItem(*connection, shareIds, hash);
            } catch (const std::exception& e) {
                LOG_DEBUG(kCategory, "Query for item failed [%s]", e.what());
            }
        }
    }

    const std::string& path = source.path;
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        const bool missing = path.empty() || errno == ENOENT || errno == ENOTDIR;
        response.setStatus(missing ? 404 : 500);
        return false;
    }
    // A folder has a record and a hash too, but nothing to send.
    if (!S_ISREG(info.st_mode)) {
        response.setStatus(500);
        return false;
    }

    const std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);

    std::string play;
    if (request.isHead()) {
        // A player asking what it would get has not played or downloaded anything.
    } else if (request.getParameter("play", play)) {
        session->setAttribute(kLastPlayedAttribute, hash);
        LOG_INFO(kCategory, "User \"%s\" playing \"%s\"", user ? user->name().c_str() : "", path.c_str());
    } else {
        session->setAttribute(kLastDownloadAttribute, hash);
    }

    // As it is, or transcoded when the client or the user's limit asks for another format or a
    // lower bit rate.
    source.contentType = contentType(request.getSite().get(), extension);
    return Transcoder::instance().stream(request, response, source, StreamWish::fromRequest(request));
}
