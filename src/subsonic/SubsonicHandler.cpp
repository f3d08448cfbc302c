/*
 * Answers the music-app API. handle takes the last path segment, drops a ".view" suffix, checks
 * the protocol version and, for non-public methods, authenticates the query's credentials through
 * logOn before the server's authenticator attaches a session. logOn accepts exactly one credential
 * mechanism and consults the address throttle. It then either reuses a remembered check or
 * verifies an API key, password or token, recording each failure and success in the throttle.
 * Passed checks sit in checks_ under mutex_, keyed by a SHA-256 digest and dropped on expiry or
 * when the client-secrets generation changes. Unless the method already sent its own response,
 * every outcome, errors and exceptions included, goes out as the API envelope with HTTP 200.
 */
#include "subsonic/SubsonicHandler.h"

#include <memory>

#include "core/Crypto.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/Authenticator.h"
#include "http/HttpServer.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/Session.h"
#include "security/ClientSecrets.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "subsonic/Call.h"

namespace {
constexpr const char* kCategory = "SubsonicHandler";
// Upper bound on remembered checks; remember empties the whole map once it holds this many rather
// than evicting single entries.
constexpr size_t kMaxChecks = 10000;

// A name as the client sent it, safe for one log line.
std::string forLog(const std::string& text) {
    // Keeps at most the first 128 bytes and rewrites control bytes, DEL and backslash as \xHH, so
    // a client-chosen name cannot split or forge a log line; a newline becomes \x0a. Bytes from
    // 0x80 up pass unchanged because c is unsigned.
    std::string result;
    for (const unsigned char c : text.substr(0, 128)) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            static const char* const kHex = "0123456789abcdef";
            result += "\\x";
            result += kHex[c >> 4];
            result += kHex[c & 0x0F];
        } else {
            result += static_cast<char>(c);
        }
    }
    return result;
}

// "enc:" followed by hex is the password's bytes; anything else is the password itself.
std::string decodePassword(const std::string& text) {
    // With the prefix, each following pair of hex digits becomes one byte: "enc:4142" yields "AB".
    // A non-hex digit, an odd digit count or a bare "enc:" yields an empty string, which logOn
    // counts as a failed check.
    if (text.compare(0, 4, "enc:") != 0) return text;
    std::string bytes;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // i + 1 < size stops before a dangling last digit; the parity test on the return line then
    // rejects that input.
    for (size_t i = 4; i + 1 < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::string();
        bytes += static_cast<char>(high * 16 + low);
    }
    return (text.size() - 4) % 2 == 0 ? bytes : std::string();
}

// Starts from an empty string, so a parameter that getParameter does not fill reads as empty,
// which every caller treats as absent.
std::string parameter(const HttpServerRequest& request, const char* name) {
    std::string value;
    request.getParameter(name, value);
    return value;
}
}  // namespace

void SubsonicHandler::registerKind() {
    // The factory makes a new handler each time the server asks for this kind by kName.
    HttpServer::registerHandlerKind(kName, [] { return std::make_unique<SubsonicHandler>(); });
}

bool SubsonicHandler::remembered(const std::string& key, std::string& userGuid) {
    // An entry that expired, or was made under another client-secrets generation, is erased and
    // reported missing, so a changed secret forces a fresh check; with no ClientSecrets instance
    // only expiry applies.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = checks_.find(key);
    if (found == checks_.end()) return false;
    ClientSecrets* secrets = ClientSecrets::instance();
    if (found->second.until < std::chrono::steady_clock::now() ||
        (secrets && found->second.generation != secrets->generation())) {
        checks_.erase(found);
        return false;
    }
    userGuid = found->second.userGuid;
    return true;
}

void SubsonicHandler::remember(const std::string& key, const std::string& userGuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (checks_.size() >= kMaxChecks) checks_.clear();
    Check& check = checks_[key];
    check.userGuid = userGuid;
    ClientSecrets* secrets = ClientSecrets::instance();
    // Generation 0 when there is no ClientSecrets instance, matching what remembered skips in that
    // case.
    check.generation = secrets ? secrets->generation() : 0;
    // steady_clock, so wall-clock changes cannot stretch or shorten the 300-second window.
    check.until = std::chrono::steady_clock::now() + std::chrono::seconds(kCheckSeconds);
}

// Returns -1 with user filled when the credentials pass; otherwise an error code (0 when the
// server is stopping) with message set.
int SubsonicHandler::logOn(HttpServerRequest& request, User& user, std::string& message) {
    const std::string name = parameter(request, "u");
    const std::string password = parameter(request, "p");
    const std::string token = parameter(request, "t");
    const std::string salt = parameter(request, "s");
    const std::string apiKey = parameter(request, "apiKey");
    const std::string address = request.getRemoteAddress();
    // Exactly one mechanism may be present: apiKey alone, u with p, or u with t and s. For example
    // u+p+t gives 43, u with only t gives 10, apiKey with u gives 43.
    if (!apiKey.empty()) {
        if (!name.empty() || !password.empty() || !token.empty()) {
            message = "Multiple conflicting authentication mechanisms provided";
            return 43;
        }
    } else if (name.empty()) {
        message = "Required parameter is missing: u";
        return 10;
    } else if (!password.empty() && !token.empty()) {
        message = "Multiple conflicting authentication mechanisms provided";
        return 43;
    } else if (password.empty() && (token.empty() || salt.empty())) {
        message = "Required parameter is missing: p, or t and s";
        return 10;
    }

    UserManager* users = UserManager::instance();
    ClientSecrets* secrets = ClientSecrets::instance();
    HttpServer* server = HttpServer::instance();
    if (!users || !server) {
        message = "The server is stopping";
        return 0;
    }
    LogOnThrottle& throttle = server->getAuthenticator().getThrottle();
    // A blocked address is refused before any lookup, so its attempts cost no check and are not
    // recorded as further failures.
    if (throttle.secondsBlocked(address) > 0) {
        message = "Too many failed log-ons from this address; try again later";
        return 40;
    }

    // Remembered by a digest of everything the check depended on, never the secret itself.
    const std::string kind = !apiKey.empty() ? "k" : !password.empty() ? "p" : "t";
    // The name is lowercased so spellings differing in case share one entry. Only one of apiKey,
    // password and token is non-empty here, and the kind letter keeps a password and a token of
    // the same text apart.
    const std::string key = sha256Hex(kind + "\n" + toLowerAscii(name) + "\n" + apiKey + password + token + "\n" + salt);
    std::string guid;
    // A remembered check still requires the guid to resolve to a user; if it no longer does, the
    // full check runs.
    if (remembered(key, guid) && users->findUserByGuid(guid, &user)) return -1;

    bool passed = false;
    if (!apiKey.empty()) {
        // An API key maps to a database id; 0 means the key is unknown or there is no
        // ClientSecrets instance.
        const int64_t userId = secrets ? secrets->findApiKey(apiKey) : 0;
        passed = userId != 0 && users->findUserByDbId(userId, &user);
    } else if (users->findUserByName(name, &user)) {
        if (!password.empty()) {
            const std::string clear = decodePassword(password);
            // The decoded password passes as the account password or, through ClientSecrets, as
            // one of the user's app passwords.
            passed = !clear.empty() && (user.checkPassword(clear) || (secrets && secrets->matchPassword(user, clear)));
        } else {
            // The token is lowercased before matching, so hex digests in either case compare
            // equal.
            passed = secrets && secrets->matchToken(user, toLowerAscii(token), salt);
        }
    }
    if (!passed) {
        // API-key attempts log a placeholder, so the key never reaches the log.
        LOG_WARNING(kCategory, "Failed log-on of user \"%s\" from %s", forLog(apiKey.empty() ? name : "(API key)").c_str(),
                    address.c_str());
        // recordFailure gives the seconds the address is now blocked; a positive value is logged
        // once here.
        const int64_t blocked = throttle.recordFailure(address);
        if (blocked > 0)
            LOG_WARNING(kCategory, "Log-on attempts from %s refused for %lld seconds after repeated failures",
                        address.c_str(), static_cast<long long>(blocked));
        if (!apiKey.empty()) {
            message = "Invalid API key";
            return 44;
        }
        message = token.empty() ? "Wrong username or password"
                                : "Wrong username or password (a token is checked against the user's app passwords)";
        return 40;
    }
    // The check is cached only after the throttle hears of the success, under the same digest the
    // lookup above used.
    throttle.recordSuccess(address);
    remember(key, user.guid());
    return -1;
}

// Always returns true: every request reaching this handler is answered here, errors included.
bool SubsonicHandler::handle(HttpServerRequest& request, HttpServerResponse& response) {
    std::string name = request.getSitePath();
    // rfind's npos plus one wraps to 0, so a path without a slash is taken whole;
    // "/rest/ping.view" becomes "ping", while ".view" alone stays as it is.
    name = name.substr(name.rfind('/') + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".view") == 0) name.resize(name.size() - 5);

    subsonic::Call call(request, response);
    const subsonic::Method method = subsonic::findMethod(name);
    std::shared_ptr<Session> session;
    HttpServer* server = HttpServer::instance();

    // The version is checked first, so an unacceptable v fails with code 20 even for public
    // methods.
    if (!subsonic::versionAccepted(parameter(request, "v"))) {
        call.answer.fail(20, "Incompatible Subsonic REST protocol version. Client must upgrade.");
    } else if (!subsonic::isPublicMethod(name)) {
        User user;
        std::string message;
        const int code = logOn(request, user, message);
        if (code >= 0) {
            call.answer.fail(code, message);
        } else if (!server || !server->getAuthenticator().logOnClient(request, response, user)) {
            const int32_t subStatus = response.getSubStatus();
            response.setStatus(200);
            response.setSubStatus(0);
            call.answer.fail(subStatus == HttpServerResponse::kSubStatusUserDisabled ? 40 : 50,
                             subStatus == HttpServerResponse::kSubStatusUserDisabled ? "The account is disabled"
                             : subStatus == HttpServerResponse::kSubStatusUserSessionLimits
                                 ? "The user has as many sessions as allowed"
                                 : "The user may not use this site from this address");
        } else {
            session = request.getSession();
            // requestStarted is paired with requestEnded at the end of handle, which runs on every
            // path once a session exists.
            if (session) server->getSessionManager().requestStarted(*session);
            call.user = request.getUser();
            if (Library* library = Library::instance(); library && call.user)
                call.viewer = library->viewer(*call.user, request.getRemoteAddress());
        }
    }

    // An unknown method is reported only after authentication, so clients without valid
    // credentials get the credential error first.
    if (!call.answer.failed()) {
        if (!method) {
            call.answer.fail(0, "The method \"" + forLog(name) + "\" is not supported by this server");
        } else if (!call.user && !subsonic::isPublicMethod(name)) {
            call.answer.fail(40, "Wrong username or password");
        } else {
            try {
                method(call);
            } catch (const std::exception& e) {
                LOG_WARNING(kCategory, "Could not answer \"%s\" [%s]", forLog(name).c_str(), e.what());
                // Once headers are out, the envelope can no longer be written, so the response is
                // abandoned and marked sent; otherwise any partial answer is replaced by a generic
                // failure.
                if (response.isHeadSent()) {
                    response.abandon();
                    call.sent = true;
                } else {
                    call.sent = false;
                    call.answer.fail(0, "The server could not answer");
                }
            }
        }
    }

    if (!call.sent) {
        std::string contentType;
        // f selects the format and callback wraps it for JSONP; write reports which content type
        // it produced.
        const std::string body = call.answer.write(parameter(request, "f"), parameter(request, "callback"), contentType);
        response.setStatus(200);
        response.setContentType(contentType);
        response.setContentLength(static_cast<int64_t>(body.size()));
        response.write(body, HttpServerResponse::Flush::kYes);
    }
    if (session && server) server->getSessionManager().requestEnded(*session);
    return true;
}
