#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "core/Utilities.h"
#include "security/Permission.h"

class ShareManager;
class User;

// Change markers: which fields a copy changed since it left the manager; updateShare applies only
// the marked ones.
enum class ShareField : int {
    kAutoIndex,
    kAutoIndexInterval,
    kDirectories,
    kFiles,
    kSize,
    kLastIndexedTime,
    kName,
    kPath,
    kPermissions,
    kWatch,
    kCount
};

// A folder published under a name of its own. Plain values, copied in and out of the ShareManager;
// every setter marks its field, and guid, dbId and manager are set by the manager only.
class Share {
public:
    static constexpr int32_t kDefaultAutoIndexInterval = 60;  // minutes

    const Guid& guid() const { return guid_; }
    // Row id in the table shares; the media index refers to the share by it.
    int64_t dbId() const { return dbId_; }
    ShareManager* manager() const { return manager_; }

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }  // UTF-8 bytes
    bool autoIndex() const { return autoIndex_; }
    // Whether the share's folders are watched, so changes on disk reach the index within seconds.
    bool watch() const { return watch_; }
    int32_t autoIndexInterval() const { return autoIndexInterval_; }  // minutes
    int64_t lastIndexedTime() const { return lastIndexedTime_; }      // seconds since 1970 UTC; 0 = never
    const PermissionList& permissions() const { return permissions_; }
    // Totals of the share's index, kept by the indexer; not stored in shares.xml.
    int64_t directories() const { return directories_; }
    int64_t files() const { return files_; }
    int64_t size() const { return size_; }
    // Changes whenever an editor's fields of the stored share change (not the indexer's counts),
    // so an editor holding an older copy can tell that someone else saved meanwhile. In memory
    // only, starting from the clock.
    uint64_t revision() const { return revision_; }

    void setName(const std::string& name);
    void setPath(const std::string& path);
    void setAutoIndex(bool autoIndex);
    void setWatch(bool watch);
    void setAutoIndexInterval(int32_t minutes);
    void setLastIndexedTime(int64_t time);
    void setPermissions(const PermissionList& permissions);
    void setDirectories(int64_t directories);
    void setFiles(int64_t files);
    void setSize(int64_t bytes);

    // Whether the share's rules admit `user` at `remoteAddress` (dotted IPv4 text).
    bool checkPermission(const User& user, const std::string& remoteAddress) const;

    bool isChanged(ShareField field) const { return changedFields_.test(static_cast<size_t>(field)); }
    bool hasChanges() const { return changedFields_.any(); }
    void clearChanges() { changedFields_.reset(); }

private:
    friend class ShareManager;
    void mark(ShareField field) { changedFields_.set(static_cast<size_t>(field)); }
    // Copies the marked fields of `copy` into this record.
    void applyChanges(const Share& copy);

    Guid guid_;
    int64_t dbId_ = 0;
    ShareManager* manager_ = nullptr;
    std::string name_;
    std::string path_;
    bool autoIndex_ = false;
    bool watch_ = true;
    int32_t autoIndexInterval_ = kDefaultAutoIndexInterval;
    int64_t lastIndexedTime_ = 0;
    PermissionList permissions_;
    int64_t directories_ = 0;
    int64_t files_ = 0;
    int64_t size_ = 0;
    uint64_t revision_ = 0;
    std::bitset<static_cast<size_t>(ShareField::kCount)> changedFields_;
};
