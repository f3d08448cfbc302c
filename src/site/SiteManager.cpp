/*
 * Loads the list of sites from its XML file, writes it back and answers which site serves a uri.
 * load builds each Site through readSite, which applies the stored fields and then the web
 * settings of the shared settings file and the site's own file. save serialises every site through
 * writeSite. A shared_mutex guards the list and the file names: load, save and the setters take it
 * exclusively, and the lookups share it. Every site gets the manager's one LockPool, so changes
 * made at run time lock per site rather than the whole list.
 */
#include "site/SiteManager.h"

#include <sys/stat.h>

#include <mutex>

#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "security/Permission.h"

namespace {
constexpr const char* kCategory = "SiteManager";
// Only the owner reads and writes the server's configuration files.
constexpr mode_t kFileMode = 0600;

// Applies one site.xml file to the site's web settings; false when it cannot be read.
bool applySettingsFile(Site& site, const std::string& fileName) {
    struct stat info;
    // A missing file, or an empty name, is skipped silently, while a file that exists but cannot
    // be parsed is logged.
    if (fileName.empty() || ::stat(fileName.c_str(), &info) != 0) return false;
    XmlDocument document;
    if (!document.loadFile(fileName)) {
        LOG_WARNING(kCategory, "Could not read '%s' [%s]", fileName.c_str(), document.errorText().c_str());
        return false;
    }
    const std::optional<XmlElement> root = document.topLevel("site");
    // A file without a top-level site element counts as read but contributes nothing.
    if (!root) return true;

    if (const std::optional<XmlElement> documents = root->child("defaultDocuments")) {
        for (const XmlElement& entry : documents->children("defaultDocument")) {
            const std::string name = entry.text();
            // Empty entries are skipped. Because addDefaultDocument and setErrorPage move repeats
            // to the end, a later file can reorder what an earlier one set.
            if (!name.empty()) site.addDefaultDocument(name);
        }
    }
    if (const std::optional<XmlElement> pages = root->child("errorPages")) {
        for (const XmlElement& entry : pages->children("errorPage")) {
            ErrorPage page{entry.childText("errorCode"), entry.childText("message"), entry.childText("location")};
            if (!page.errorCode.empty()) site.setErrorPage(page);
        }
    }
    if (const std::optional<XmlElement> mappings = root->child("mimeMappings")) {
        for (const XmlElement& entry : mappings->children("mimeMapping"))
            site.setMimeMapping(entry.childText("extension"), entry.childText("mimeType"));
    }
    return true;
}

XmlElement writeSite(const Site& site) {
    XmlElement element("site");
    element.addTextChild("name", site.getName());
    element.addTextChild("root", site.getRoot());
    element.addTextChild("path", site.getPath());
    element.addTextChild("anonymousAccess", toBoolText(site.isAnonymousAccess()));
    element.addTextChild("anonymousUserGuid", site.getAnonymousUserGuid());
    element.addTextChild("authForm", site.getAuthForm());
    element.addTextChild("authRealm", site.getAuthRealm());
    element.addTextChild("authType", site.getAuthType());
    // The accessLogger element is written only for sites that have a logger, matching readSite,
    // which creates one exactly when the element is present.
    if (const AccessLogger* logger = site.getAccessLogger()) {
        XmlElement accessLogger("accessLogger");
        accessLogger.addTextChild("path", logger->getPattern());
        element.addChild(accessLogger);
    }
    // getPermissions and getOptions return copies made under the site's pool lock, so a change at
    // run time cannot tear the snapshot being written.
    element.addChild(writePermissions(site.getPermissions()));
    XmlElement options("options");
    for (const auto& option : site.getOptions()) {
        XmlElement entry("option");
        entry.setAttribute("name", option.first);
        entry.setText(option.second);
        options.addChild(entry);
    }
    element.addChild(options);
    return element;
}
}  // namespace

// One pool serves all sites built by readSite; each site locks with the key of its own address.
SiteManager::SiteManager() : pool_(std::make_shared<const LockPool>(kPoolSize)) {}

SiteManager::~SiteManager() = default;

void SiteManager::setFileName(const std::string& fileName) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    fileName_ = fileName;
}

void SiteManager::setSharedSettingsFile(const std::string& fileName) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    sharedSettingsFile_ = fileName;
}

int SiteManager::load() {
    LOG_DEBUG(kCategory, "Loading");
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // The list is emptied first, so a missing or set-aside file leaves no sites; sites still held
    // by requests in flight live on through their shared_ptr.
    sites_.clear();

    removeLeftoverTemporaries(fileName_, kCategory);
    XmlDocument document;
    if (document.loadOrSetAside(fileName_, kCategory) != XmlLoadResult::kLoaded) return 0;
    // Sites keep file order, which decides ties in findSite and the first match of findSiteByName.
    for (const XmlElement& element : document.list("sites", "site")) sites_.push_back(readSite(element));
    return 0;
}

std::shared_ptr<Site> SiteManager::readSite(const XmlElement& element) const {
    auto site = std::make_shared<Site>(pool_);
    // Only elements that are present override the Site defaults, so a site without authType keeps
    // kAuthBasic and one without anonymousAccess stays closed.
    if (element.hasChild("name")) site->setName(element.childText("name"));
    if (element.hasChild("root")) site->setRoot(element.childText("root"));
    if (element.hasChild("path")) site->setPath(element.childText("path"));
    if (element.hasChild("anonymousAccess")) site->setAnonymousAccess(isTrueText(element.childText("anonymousAccess")));
    if (element.hasChild("anonymousUserGuid")) site->setAnonymousUserGuid(element.childText("anonymousUserGuid"));
    if (element.hasChild("authForm")) site->setAuthForm(element.childText("authForm"));
    if (element.hasChild("authRealm")) site->setAuthRealm(element.childText("authRealm"));
    if (element.hasChild("authType")) site->setAuthType(element.childText("authType"));
    if (const std::optional<XmlElement> logger = element.child("accessLogger")) {
        site->setAccessLogger(std::make_unique<AccessLogger>(logger->childText("path")));
    }
    if (const std::optional<XmlElement> permissions = element.child("permissions")) {
        site->setPermissions(readPermissions(*permissions));
    }
    if (const std::optional<XmlElement> options = element.child("options")) {
        std::map<std::string, std::string> values;
        for (const XmlElement& option : options->children("option")) {
            // Options without a name attribute are dropped; a repeated name keeps its last value.
            if (const std::optional<std::string> name = option.attribute("name")) values[*name] = option.text();
        }
        site->setOptions(values);
    }
    readWebSettings(*site);
    return site;
}

void SiteManager::readWebSettings(Site& site) const {
    // Shared settings apply first and the site's private file second, so the site's own error
    // pages and mappings replace shared ones with the same key. Runs under the exclusive lock
    // taken by load, which also guards sharedSettingsFile_.
    site.clearWebSettings();
    applySettingsFile(site, sharedSettingsFile_);
    applySettingsFile(site, site.getPrivateSettingsFile());
}

int SiteManager::save() {
    LOG_DEBUG(kCategory, "Saving");
    std::unique_lock<std::shared_mutex> lock(mutex_);

    XmlDocument document;
    document.loadOrSetAside(fileName_, kCategory);
    XmlElement root("sites");
    for (const auto& site : sites_) root.addChild(writeSite(*site));
    document.setTopLevel(root);
    // 0 when the file was written, 1 when saving failed.
    return document.save(fileName_, kFileMode) ? 0 : 1;
}

std::shared_ptr<Site> SiteManager::findSite(const std::string& uri) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::shared_ptr<Site> best;
    for (const auto& site : sites_) {
        if (!site->covers(uri)) continue;
        // The longest covering path wins: for "/music/a.mp3", sites "" and "/music" both cover it
        // and "/music" is chosen; when lengths are equal, the earlier site stays.
        if (!best || best->getPath().size() < site->getPath().size()) best = site;
    }
    return best;
}

std::vector<std::shared_ptr<Site>> SiteManager::getSites() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return sites_;
}

size_t SiteManager::getSiteCount() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return sites_.size();
}

std::shared_ptr<Site> SiteManager::getSite(size_t index) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // Null for an index past the end.
    return index < sites_.size() ? sites_[index] : nullptr;
}

std::shared_ptr<Site> SiteManager::findSiteByName(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& site : sites_) {
        // Exact, case-sensitive comparison; the first site with that name wins.
        if (site->getName() == name) return site;
    }
    return nullptr;
}
