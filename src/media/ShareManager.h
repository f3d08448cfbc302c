#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/ListenerList.h"
#include "core/PersistentManager.h"
#include "core/Singleton.h"
#include "media/Share.h"
#include "media/ShareManagerListener.h"

// The shares of conf/shares.xml, each with one row in the table shares of the database "server"
// (whose row id is the share's dbId, by which the media index refers to it). Shares go out as
// copies and come back through updateShare, which applies only the marked fields. Any thread may
// call it; one recursive mutex guards the list, released before logging, the database work of a
// removal and notifications.
class ShareManager : public Singleton<ShareManager>, public PersistentManager {
public:
    static constexpr const char* kFileName = "conf/shares.xml";

    ShareManager();
    ~ShareManager() override;

    // Always 0. A missing file loads nothing; an unreadable one is renamed aside (with a warning)
    // and loads nothing.
    int load() override;
    // 0 when the file was written, 1 when writing failed.
    int save() override;

    // Gives the share a new guid, creates its row and appends a copy; `share` receives guid, dbId
    // and manager. False (nothing added) when the row could not be created.
    bool addShare(Share& share);
    // Applies the marked fields of `copy` to the stored share with its guid and clears the markers
    // of both. False when nothing was marked or no such share exists.
    bool updateShare(Share& copy);
    // As updateShare, but only while the stored share is still at `revision` (any when 0).
    enum class Update { kDone, kNothingMarked, kMissing, kStale };
    Update updateShareAt(Share& copy, uint64_t revision);
    // Deletes the share's row too. False when no share has that guid.
    bool removeShare(const Share& share);

    // True when found; `out`, when given, receives a copy. Names compare without ASCII case; the
    // first match in list order wins.
    bool findShareByGuid(const Guid& guid, Share* out = nullptr);
    bool findShareByName(const std::string& name, Share* out = nullptr);
    bool findShareByDbId(int64_t dbId, Share* out = nullptr);

    std::vector<Share> getShares();
    // Never indexed, or automatic indexing on and more than its interval since the last run.
    std::vector<Share> getSharesToIndex();

    void addListener(ShareManagerListener* listener) { listeners_.addListener(listener); }
    void removeListener(ShareManagerListener* listener) { listeners_.removeListener(listener); }

    // Tests point the manager at another file.
    void setFileName(const std::string& fileName);

private:
    // Probes the stored dbId and creates a new row when it is missing. False without a row.
    bool ensureDatabaseEntry(Share& share);
    void deleteDatabaseEntry(const Share& share);
    Share* storedShare(const Guid& guid);  // caller holds mutex_

    ListenerList<ShareManagerListener> listeners_;
    std::recursive_mutex mutex_;
    // Guarded by mutex_, in load order then order of addition:
    std::vector<Share> shares_;
    std::string fileName_ = kFileName;
};
