#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/LockPool.h"
#include "core/PersistentManager.h"
#include "core/Singleton.h"
#include "site/Site.h"

class XmlElement;

// The sites of conf/sites.xml, each with the web settings of the shared site.xml (in the home) and
// of its own root + "/_private/site.xml", and the resolution of a request's site.
//
// load replaces the sites as a whole and runs only while the server is not serving (requests keep
// their std::shared_ptr to a site either way). The list is guarded by a readers-writer lock whose
// write side load and save hold; the run-time tables of the sites (permissions, options,
// attributes) are guarded by the pool, one of kPoolSize mutexes per site.
class SiteManager : public Singleton<SiteManager>, public PersistentManager {
public:
    static constexpr const char* kFileName = "conf/sites.xml";
    static constexpr const char* kSharedSettingsFile = "site.xml";
    static constexpr int kPoolSize = 5;

    SiteManager();
    ~SiteManager() override;

    // Always 0: a missing or unparseable sites.xml leaves no sites (an unparseable one is renamed
    // aside first, so that the next save cannot overwrite it). Rules naming unknown users or groups
    // are dropped, so load after the UserManager.
    int load() override;
    // 0, or 1 when the file could not be written. Content of sites.xml outside "sites" survives;
    // web settings are never written.
    int save() override;

    // The site whose path is the longest prefix of `uri` (on equal length the first in file
    // order); null when none covers it.
    std::shared_ptr<Site> findSite(const std::string& uri) const;
    // The sites in file order.
    std::vector<std::shared_ptr<Site>> getSites() const;
    size_t getSiteCount() const;
    // Null when out of range.
    std::shared_ptr<Site> getSite(size_t index) const;
    // The first site of that name (exact comparison); null when none.
    std::shared_ptr<Site> findSiteByName(const std::string& name) const;

    // Tests point the manager at other files.
    void setFileName(const std::string& fileName);
    void setSharedSettingsFile(const std::string& fileName);

private:
    std::shared_ptr<Site> readSite(const XmlElement& element) const;
    void readWebSettings(Site& site) const;

    const std::shared_ptr<const LockPool> pool_;  // set at construction

    mutable std::shared_mutex mutex_;
    // Guarded by mutex_:
    std::vector<std::shared_ptr<Site>> sites_;
    std::string fileName_ = kFileName;
    std::string sharedSettingsFile_ = kSharedSettingsFile;
};
