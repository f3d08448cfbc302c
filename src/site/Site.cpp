/*
 * Holds one site's settings and maps request uris onto its folder. The static helpers normalise
 * path and root when they are set, and covers, getSitePath and getFilePath turn a uri into a file
 * below the root. The web-settings lookups read tables built once by the manager. The permission
 * list is copied in and out under the pool lock chosen for this site, and options and attributes
 * go through LockedValues bound to the same pool and key, so all three share one mutex.
 */
#include "site/Site.h"

#include <strings.h>

#include <algorithm>

#include "security/User.h"

namespace {
// A site built alone has no neighbours to share locks with, so one mutex suffices.
constexpr int kSitePoolSize = 1;
}  // namespace

Site::Site(std::shared_ptr<const LockPool> pool)
    : pool_(pool ? std::move(pool) : std::make_shared<const LockPool>(kSitePoolSize)) {}

Site::~Site() = default;

std::string Site::normalizePath(const std::string& path) {
    if (path.empty()) return path;
    // "music/" becomes "/music/" and then "/music"; "//" loses one slash to become "/" and then
    // becomes "".
    std::string normalized = path.front() == '/' ? path : "/" + path;
    if (normalized != "/" && normalized.back() == '/') normalized.pop_back();
    // "/" would cut the leading "/" off every site path (and so glue root and file name together);
    // "" is the same site done right.
    if (normalized == "/") normalized.clear();
    return normalized;
}

std::string Site::normalizeRoot(const std::string& root) {
    if (root.empty() || root == "/" || root.back() != '/') return root;
    return root.substr(0, root.size() - 1);
}

bool Site::covers(const std::string& uri) const {
    std::string u = uri;
    // Both sides get a trailing "/" before the prefix test: path "/music" against uri "/musical"
    // compares "/music/" with "/musical/" and fails, while uri "/music" gives "/music/" and
    // matches. An empty path becomes "/", a prefix of every uri starting with "/".
    if (u.empty() || u.back() != '/') u += '/';
    std::string p = path_;
    if (p.empty() || p.back() != '/') p += '/';
    return u.compare(0, p.size(), p) == 0;
}

std::string Site::getSitePath(const std::string& uri) const {
    // Meant for uris the site covers: path "/music" and uri "/music/a.mp3" give "/a.mp3", and the
    // uri "/music" itself gives "".
    return uri.size() > path_.size() ? uri.substr(path_.size()) : std::string();
}

std::string Site::getFilePath(const std::string& sitePath) const {
    if (root_.empty()) return std::string();
    return root_ + sitePath;
}

std::string Site::getPrivateSettingsFile() const {
    if (root_.empty()) return std::string();
    return root_ + kPrivateSettingsFile;
}

std::vector<Permission> Site::getPermissions() const {
    PoolLock lock(*pool_, this);
    return permissions_;
}

void Site::setPermissions(const std::vector<Permission>& permissions) {
    PoolLock lock(*pool_, this);
    permissions_ = permissions;
}

void Site::addPermission(const Permission& permission) {
    PoolLock lock(*pool_, this);
    permissions_.push_back(permission);
}

bool Site::updatePermission(size_t index, const Permission& permission) {
    PoolLock lock(*pool_, this);
    if (index >= permissions_.size()) return false;
    permissions_[index] = permission;
    return true;
}

bool Site::removePermission(size_t index) {
    PoolLock lock(*pool_, this);
    if (index >= permissions_.size()) return false;
    permissions_.erase(permissions_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

bool Site::checkPermission(const User& user, const std::string& remoteAddress) const {
    PoolLock lock(*pool_, this);
    // The leading :: selects the free function over the rules rather than this member; the pool
    // lock stays held for the whole check.
    return ::checkPermission(permissions_, user, remoteAddress);
}

std::optional<std::string> Site::getOption(const std::string& name) const { return options_.get(name); }
void Site::setOption(const std::string& name, const std::string& value) { options_.set(name, value); }
void Site::removeOption(const std::string& name) { options_.remove(name); }
std::vector<std::string> Site::getOptionNames() const { return options_.names(); }
std::map<std::string, std::string> Site::getOptions() const { return options_.all(); }
void Site::setOptions(const std::map<std::string, std::string>& options) { options_.replaceAll(options); }

std::optional<std::string> Site::getAttribute(const std::string& name) const { return attributes_.get(name); }
void Site::setAttribute(const std::string& name, const std::string& value) { attributes_.set(name, value); }
void Site::removeAttribute(const std::string& name) { attributes_.remove(name); }
std::vector<std::string> Site::getAttributeNames() const { return attributes_.names(); }

std::string Site::errorKey(int status, int subStatus) {
    // (404, 0) gives "404"; (403, 2) gives "403.2".
    if (subStatus == 0) return toString(status);
    return toString(status) + "." + toString(subStatus);
}

std::optional<ErrorPage> Site::findErrorPage(int status, int subStatus) const {
    const std::string key = errorKey(status, subStatus);
    for (const ErrorPage& page : errorPages_) {
        if (page.errorCode == key) return page;
    }
    return std::nullopt;
}

std::string Site::getMimeType(const std::string& extension, const std::string& unmapped) const {
    for (const auto& mapping : mimeMappings_) {
        // The map orders keys by byte value, so "PNG" and "png" can both be stored; uppercase
        // sorts first, so a lookup of "png" then returns the type stored under "PNG".
        if (strcasecmp(mapping.first.c_str(), extension.c_str()) == 0) return mapping.second;
    }
    return unmapped;
}

void Site::clearWebSettings() {
    defaultDocuments_.clear();
    errorPages_.clear();
    mimeMappings_.clear();
}

void Site::addDefaultDocument(const std::string& name) {
    // Removing before appending keeps names unique: ["index.html", "default.htm"] plus
    // "index.html" gives ["default.htm", "index.html"].
    defaultDocuments_.erase(std::remove(defaultDocuments_.begin(), defaultDocuments_.end(), name),
                            defaultDocuments_.end());
    defaultDocuments_.push_back(name);
}

void Site::setErrorPage(const ErrorPage& page) {
    errorPages_.erase(std::remove_if(errorPages_.begin(), errorPages_.end(),
                                     [&](const ErrorPage& existing) { return existing.errorCode == page.errorCode; }),
                      errorPages_.end());
    errorPages_.push_back(page);
}

void Site::setMimeMapping(const std::string& extension, const std::string& mimeType) {
    mimeMappings_[extension] = mimeType;
}
