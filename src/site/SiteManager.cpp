#include "site/SiteManager.h"

#include <sys/stat.h>
#include <tinyxml.h>

#include <mutex>

#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "security/Permission.h"

namespace {
constexpr const char* kCategory = "SiteManager";
// Only the owner reads and writes the server's configuration files.
constexpr mode_t kFileMode = 0600;

bool hasChild(const TiXmlElement& parent, const char* name) { return parent.FirstChildElement(name) != nullptr; }

// Applies one site.xml file to the site's web settings; false when it cannot be read.
bool applySettingsFile(Site& site, const std::string& fileName) {
    struct stat info;
    if (fileName.empty() || ::stat(fileName.c_str(), &info) != 0) return false;
    TiXmlDocument document;
    if (!document.LoadFile(fileName.c_str())) {
        LOG_WARNING(kCategory, "Could not read '%s' [%s]", fileName.c_str(), document.ErrorDesc());
        return false;
    }
    const TiXmlElement* root = document.FirstChildElement("site");
    if (!root) return true;

    if (const TiXmlElement* documents = root->FirstChildElement("defaultDocuments")) {
        for (const TiXmlElement* entry = documents->FirstChildElement("defaultDocument"); entry;
             entry = entry->NextSiblingElement("defaultDocument")) {
            const char* name = entry->GetText();
            if (name && *name) site.addDefaultDocument(name);
        }
    }
    if (const TiXmlElement* pages = root->FirstChildElement("errorPages")) {
        for (const TiXmlElement* entry = pages->FirstChildElement("errorPage"); entry;
             entry = entry->NextSiblingElement("errorPage")) {
            ErrorPage page{childText(*entry, "errorCode"), childText(*entry, "message"), childText(*entry, "location")};
            if (!page.errorCode.empty()) site.setErrorPage(page);
        }
    }
    if (const TiXmlElement* mappings = root->FirstChildElement("mimeMappings")) {
        for (const TiXmlElement* entry = mappings->FirstChildElement("mimeMapping"); entry;
             entry = entry->NextSiblingElement("mimeMapping")) {
            site.setMimeMapping(childText(*entry, "extension"), childText(*entry, "mimeType"));
        }
    }
    return true;
}

TiXmlElement writeSite(const Site& site) {
    TiXmlElement element("site");
    addTextChild(element, "name", site.getName());
    addTextChild(element, "root", site.getRoot());
    addTextChild(element, "path", site.getPath());
    addTextChild(element, "anonymousAccess", toBoolText(site.isAnonymousAccess()));
    addTextChild(element, "anonymousUserGuid", site.getAnonymousUserGuid());
    addTextChild(element, "authForm", site.getAuthForm());
    addTextChild(element, "authRealm", site.getAuthRealm());
    addTextChild(element, "authType", site.getAuthType());
    if (const AccessLogger* logger = site.getAccessLogger()) {
        TiXmlElement accessLogger("accessLogger");
        addTextChild(accessLogger, "path", logger->getPattern());
        element.InsertEndChild(accessLogger);
    }
    element.InsertEndChild(writePermissions(site.getPermissions()));
    TiXmlElement options("options");
    for (const auto& option : site.getOptions()) {
        TiXmlElement entry("option");
        entry.SetAttribute("name", option.first);
        entry.InsertEndChild(TiXmlText(option.second));
        options.InsertEndChild(entry);
    }
    element.InsertEndChild(options);
    return element;
}
}  // namespace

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
    sites_.clear();

    TiXmlDocument document;
    if (loadXmlDocumentOrSetAside(document, fileName_, kCategory) != XmlLoadResult::kLoaded) return 0;
    const TiXmlElement* root = document.FirstChildElement("sites");
    if (!root) return 0;
    for (const TiXmlElement* element = root->FirstChildElement("site"); element;
         element = element->NextSiblingElement("site")) {
        sites_.push_back(readSite(*element));
    }
    return 0;
}

std::shared_ptr<Site> SiteManager::readSite(const TiXmlElement& element) const {
    auto site = std::make_shared<Site>(pool_);
    if (hasChild(element, "name")) site->setName(childText(element, "name"));
    if (hasChild(element, "root")) site->setRoot(childText(element, "root"));
    if (hasChild(element, "path")) site->setPath(childText(element, "path"));
    if (hasChild(element, "anonymousAccess")) site->setAnonymousAccess(isTrueText(childText(element, "anonymousAccess")));
    if (hasChild(element, "anonymousUserGuid")) site->setAnonymousUserGuid(childText(element, "anonymousUserGuid"));
    if (hasChild(element, "authForm")) site->setAuthForm(childText(element, "authForm"));
    if (hasChild(element, "authRealm")) site->setAuthRealm(childText(element, "authRealm"));
    if (hasChild(element, "authType")) site->setAuthType(childText(element, "authType"));
    if (const TiXmlElement* logger = element.FirstChildElement("accessLogger")) {
        site->setAccessLogger(std::make_unique<AccessLogger>(childText(*logger, "path")));
    }
    if (const TiXmlElement* permissions = element.FirstChildElement("permissions")) {
        site->setPermissions(readPermissions(*permissions));
    }
    if (const TiXmlElement* options = element.FirstChildElement("options")) {
        std::map<std::string, std::string> values;
        for (const TiXmlElement* option = options->FirstChildElement("option"); option;
             option = option->NextSiblingElement("option")) {
            const char* name = option->Attribute("name");
            if (!name) continue;
            const char* text = option->GetText();
            values[name] = text ? text : "";
        }
        site->setOptions(values);
    }
    readWebSettings(*site);
    return site;
}

void SiteManager::readWebSettings(Site& site) const {
    site.clearWebSettings();
    applySettingsFile(site, sharedSettingsFile_);
    applySettingsFile(site, site.getPrivateSettingsFile());
}

int SiteManager::save() {
    LOG_DEBUG(kCategory, "Saving");
    std::unique_lock<std::shared_mutex> lock(mutex_);

    TiXmlDocument document;
    loadXmlDocumentOrSetAside(document, fileName_, kCategory);
    TiXmlElement* root = document.FirstChildElement("sites");
    if (!root) root = document.InsertEndChild(TiXmlElement("sites"))->ToElement();
    root->Clear();
    for (const auto& site : sites_) root->InsertEndChild(writeSite(*site));
    return saveXmlDocument(document, fileName_, kFileMode) ? 0 : 1;
}

std::shared_ptr<Site> SiteManager::findSite(const std::string& uri) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::shared_ptr<Site> best;
    for (const auto& site : sites_) {
        if (!site->covers(uri)) continue;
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
    return index < sites_.size() ? sites_[index] : nullptr;
}

std::shared_ptr<Site> SiteManager::findSiteByName(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& site : sites_) {
        if (site->getName() == name) return site;
    }
    return nullptr;
}
