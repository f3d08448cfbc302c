#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/LockPool.h"
#include "core/LockedValues.h"
#include "core/Utilities.h"
#include "security/Permission.h"
#include "site/AccessLogger.h"

class User;

// One entry of a site's error pages: the error key ("404", or status "." sub-status as in
// "403.2"), the body sent when there is no location, and the site path to forward to.
struct ErrorPage {
    std::string errorCode;
    std::string message;
    std::string location;
};

// A URL prefix of the server (its path) published from a folder on disk (its root), with the access
// settings for everything below it and the web settings of its site.xml files.
//
// Sites are shared by reference (std::shared_ptr) between the SiteManager and requests in flight.
// The identity, access and web settings are set while the site is built (SiteManager::load) and
// only read afterwards, without locks. Permissions, options and attributes change at run time and
// are guarded by the site's mutex of the manager's LockPool; readers get copies.
class Site {
public:
    static constexpr const char* kAuthBasic = "basic";
    static constexpr const char* kAuthForm = "form";
    // Below every site root: never served, and home of the site's own settings file.
    static constexpr const char* kPrivateSettingsFile = "/_private/site.xml";

    // `pool` guards the mutable tables; a site made without one gets a pool of its own.
    explicit Site(std::shared_ptr<const LockPool> pool = nullptr);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // A leading "/" is added and one trailing "/" removed; "/" itself and "" both become "", the
    // path of a site covering the whole URL space.
    static std::string normalizePath(const std::string& path);
    // One trailing "/" is removed unless the root is exactly "/".
    static std::string normalizeRoot(const std::string& root);

    const std::string& getName() const { return name_; }
    const std::string& getPath() const { return path_; }
    const std::string& getRoot() const { return root_; }
    bool isAnonymousAccess() const { return anonymousAccess_; }
    const Guid& getAnonymousUserGuid() const { return anonymousUserGuid_; }
    // kAuthBasic or kAuthForm; any other text refuses every log-on.
    const std::string& getAuthType() const { return authType_; }
    const std::string& getAuthRealm() const { return authRealm_; }
    // Site path of the log-on page of form authentication.
    const std::string& getAuthForm() const { return authForm_; }
    // Null when the site keeps no access log.
    AccessLogger* getAccessLogger() const { return accessLogger_.get(); }

    void setName(const std::string& name) { name_ = name; }
    void setPath(const std::string& path) { path_ = normalizePath(path); }
    void setRoot(const std::string& root) { root_ = normalizeRoot(root); }
    void setAnonymousAccess(bool allowed) { anonymousAccess_ = allowed; }
    void setAnonymousUserGuid(const Guid& guid) { anonymousUserGuid_ = guid; }
    void setAuthType(const std::string& type) { authType_ = type; }
    void setAuthRealm(const std::string& realm) { authRealm_ = realm; }
    void setAuthForm(const std::string& form) { authForm_ = form; }
    void setAccessLogger(std::unique_ptr<AccessLogger> logger) { accessLogger_ = std::move(logger); }

    // Whether the site's path is a prefix of `uri` at a "/" boundary (/music covers /music,
    // /music/ and /music/a.mp3, not /musical). A site with an empty path covers every uri.
    bool covers(const std::string& uri) const;
    // The uri below the site: `uri` without the site's path, so it keeps its leading "/".
    std::string getSitePath(const std::string& uri) const;
    // The file of a site path: root followed by the site path unchanged. Empty when the site has
    // no root, so that a site without a folder serves nothing rather than the file-system root.
    std::string getFilePath(const std::string& sitePath) const;
    // root + kPrivateSettingsFile; empty when the site has no root.
    std::string getPrivateSettingsFile() const;

    // Permission rules (copies in and out), guarded by the pool.
    std::vector<Permission> getPermissions() const;
    void setPermissions(const std::vector<Permission>& permissions);
    void addPermission(const Permission& permission);
    // False when `index` is out of range.
    bool updatePermission(size_t index, const Permission& permission);
    bool removePermission(size_t index);
    // checkPermission of the rules for `user` at `remoteAddress`, under the pool's mutex.
    bool checkPermission(const User& user, const std::string& remoteAddress) const;

    // Options: saved with the site. Names in sorted order.
    std::optional<std::string> getOption(const std::string& name) const;
    void setOption(const std::string& name, const std::string& value);
    void removeOption(const std::string& name);
    std::vector<std::string> getOptionNames() const;
    std::map<std::string, std::string> getOptions() const;
    void setOptions(const std::map<std::string, std::string>& options);

    // Attributes: run-time values shared by every request of the site, never saved.
    std::optional<std::string> getAttribute(const std::string& name) const;
    void setAttribute(const std::string& name, const std::string& value);
    void removeAttribute(const std::string& name);
    std::vector<std::string> getAttributeNames() const;

    // Web settings from the site.xml files, in the order they apply.
    const std::vector<std::string>& getDefaultDocuments() const { return defaultDocuments_; }
    const std::vector<ErrorPage>& getErrorPages() const { return errorPages_; }
    const std::map<std::string, std::string>& getMimeMappings() const { return mimeMappings_; }

    // "404" for sub-status 0, else "403.2" and the like.
    static std::string errorKey(int status, int subStatus);
    // The first error page whose errorCode equals errorKey(status, subStatus) exactly: an entry
    // "403" serves only sub-status 0, and 403.3 finds only "403.3".
    std::optional<ErrorPage> findErrorPage(int status, int subStatus) const;
    // The type of the first mapping, in key order, whose extension equals `extension` ignoring
    // case; `unmapped` when none does. The one lookup of a file's type for every handler.
    std::string getMimeType(const std::string& extension, const std::string& unmapped = "text/plain") const;

    // Building the web settings. A repeated default document moves to the end; an error page
    // replaces the one with the same errorCode and moves to the end; a mapping replaces its
    // extension's.
    void clearWebSettings();
    void addDefaultDocument(const std::string& name);
    void setErrorPage(const ErrorPage& page);
    void setMimeMapping(const std::string& extension, const std::string& mimeType);

private:
    std::shared_ptr<const LockPool> pool_;

    // Set while the site is built, read-only afterwards.
    std::string name_;
    std::string path_;
    std::string root_;
    bool anonymousAccess_ = false;
    Guid anonymousUserGuid_;
    std::string authType_ = kAuthBasic;
    std::string authRealm_;
    std::string authForm_;
    std::unique_ptr<AccessLogger> accessLogger_;
    std::vector<std::string> defaultDocuments_;
    std::vector<ErrorPage> errorPages_;
    std::map<std::string, std::string> mimeMappings_;

    // Guarded by pool_->lockFor(this).
    std::vector<Permission> permissions_;
    LockedValues options_{*pool_, this};
    LockedValues attributes_{*pool_, this};
};
