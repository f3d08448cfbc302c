/*
 * Holds the shares in memory, reads them from and writes them to an XML file, and gives each one a
 * row in a database table whose id the index uses. Copies go out through the find and get methods
 * and come back marked; updateShareAt merges the marked fields into the stored record and moves
 * its revision on only for editor fields, so an editor holding an outdated revision gets kStale.
 * The list is used under one recursive mutex, and listeners get a copy after it is released.
 */
#include "media/ShareManager.h"

#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "db/RecordTable.h"

#include <atomic>
#include <chrono>

namespace {

// Each call returns one more than the last, atomically, so concurrent callers never get the same
// value. The counter starts at the wall clock in microseconds on first use, so a revision
// remembered from before a restart is unlikely to match one issued after it.
uint64_t nextShareRevision() {
    static std::atomic<uint64_t> counter{static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count())};
    return ++counter;
}

constexpr const char* kCategory = "ShareManager";
const RecordTable kShareRows{kCategory, "shares", "shareId", "share", ConnectionMode::kExclusive};
// Names and folders of shares are no secret.
constexpr mode_t kFileMode = 0644;
}  // namespace

ShareManager::ShareManager() = default;
ShareManager::~ShareManager() = default;

void ShareManager::setFileName(const std::string& fileName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fileName_ = fileName;
}

int ShareManager::load() {
    LOG_DEBUG(kCategory, "Loading");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Cleared first, so a missing or unreadable file, or a second load, leaves only what this file
    // holds; any result but kLoaded returns 0 with no shares.
    shares_.clear();

    removeLeftoverTemporaries(fileName_, kCategory);
    bool newRows = false;
    XmlDocument document;
    if (document.loadOrSetAside(fileName_, kCategory) != XmlLoadResult::kLoaded) return 0;
    for (const XmlElement& element : document.list("shares", "share")) {
        Share share;
        share.guid_ = element.childText("guid");
        share.dbId_ = parseInt64(element.childText("dbId"));
        share.name_ = element.childText("name");
        share.path_ = element.childText("path");
        share.autoIndex_ = isTrueText(element.childText("autoIndex"));
        const std::string interval = element.childText("autoIndexInterval");
        // An absent element keeps the default of 60 minutes, as an absent watch element below
        // keeps watching on.
        if (!interval.empty()) share.autoIndexInterval_ = parseInt(interval);
        share.lastIndexedTime_ = parseInt64(element.childText("lastIndexedTime"));
        const std::string watch = element.childText("watch");
        if (!watch.empty()) share.watch_ = isTrueText(watch);
        if (const std::optional<XmlElement> permissions = element.child("permissions"))
            share.permissions_ = readPermissions(*permissions);
        share.manager_ = this;
        // Fields were set directly, without markers, but they are cleared anyway so every copy
        // handed out later starts unmarked.
        share.clearChanges();
        const int64_t loadedId = share.dbId_;
        ensureDatabaseEntry(share);  // a failure is logged; the share keeps its old dbId
        // ensureDatabaseEntry changes dbId only when the stored id has no row, for example a dbId
        // of 0 from a file without that element; only such a change triggers the save below.
        newRows = newRows || share.dbId_ != loadedId;
        share.revision_ = nextShareRevision();
        shares_.push_back(share);
    }
    // The index refers to a share by its row id: written at once, so that a crash before the next
    // save cannot make the next start give the share yet another row.
    if (newRows && save() != 0)
        LOG_WARNING(kCategory, "Could not write the new database ids to '%s'", fileName_.c_str());
    return 0;
}

// Writes each share's persisted fields; the indexer's totals and the revisions stay in memory. The
// recursive mutex lets load call this while it still holds the lock.
int ShareManager::save() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LOG_DEBUG(kCategory, "Saving");

    // Other top-level content of the file survives a save.
    XmlDocument document;
    // The result is ignored: a missing file gives an empty document, and the shares element is
    // built anew below.
    document.loadOrSetAside(fileName_, kCategory);
    XmlElement root("shares");
    for (const Share& share : shares_) {
        XmlElement element("share");
        element.addTextChild("guid", share.guid_);
        element.addTextChild("dbId", toString(static_cast<long long>(share.dbId_)));
        element.addTextChild("name", share.name_);
        element.addTextChild("path", share.path_);
        element.addTextChild("autoIndex", toBoolText(share.autoIndex_));
        element.addTextChild("autoIndexInterval", toString(share.autoIndexInterval_));
        element.addTextChild("lastIndexedTime", toString(static_cast<long long>(share.lastIndexedTime_)));
        element.addTextChild("watch", toBoolText(share.watch_));
        element.addChild(writePermissions(share.permissions_));
        root.addChild(element);
    }
    document.setTopLevel(root);
    return document.save(fileName_, kFileMode) ? 0 : 1;
}

bool ShareManager::ensureDatabaseEntry(Share& share) { return kShareRows.ensureRow(share.name_, share.guid_, share.dbId_); }

void ShareManager::deleteDatabaseEntry(const Share& share) { kShareRows.deleteRow(share.name_, share.dbId_); }

// The row is created before the lock is taken, so a failure leaves the list untouched. Only the
// stored copy has its markers cleared; the caller's share keeps its own, and listeners receive the
// caller's share.
bool ShareManager::addShare(Share& share) {
    share.guid_ = generateGuid();
    // A copy of a stored share would otherwise find that share's row and share its index with it.
    share.dbId_ = 0;
    if (!ensureDatabaseEntry(share)) return false;
    share.manager_ = this;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        share.revision_ = nextShareRevision();
        shares_.push_back(share);
        shares_.back().clearChanges();
    }
    LOG_INFO(kCategory, "Added share '%s'", share.name_.c_str());
    listeners_.notify(&ShareManagerListener::shareAdded, share);
    return true;
}

// A revision of 0 skips the stale check; kNothingMarked, kMissing and kStale all come back as
// false.
bool ShareManager::updateShare(Share& copy) { return updateShareAt(copy, 0) == Update::kDone; }

ShareManager::Update ShareManager::updateShareAt(Share& copy, uint64_t revision) {
    if (!copy.hasChanges()) return Update::kNothingMarked;
    Share updated;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Share* stored = storedShare(copy.guid_);
        if (!stored) return Update::kMissing;
        if (revision != 0 && stored->revision_ != revision) return Update::kStale;
        // Only fields an editor sets move the revision on; the indexer's totals and
        // lastIndexedTime do not. An editor that loaded revision R can still save with R after the
        // indexer stored new counts, but gets kStale once another editor renamed the share.
        for (const ShareField field : {ShareField::kName, ShareField::kPath, ShareField::kAutoIndex,
                                       ShareField::kAutoIndexInterval, ShareField::kPermissions, ShareField::kWatch}) {
            if (copy.isChanged(field)) {
                stored->revision_ = nextShareRevision();
                break;
            }
        }
        stored->applyChanges(copy);
        stored->clearChanges();
        copy.clearChanges();
        // The copy takes the new revision, so its editor can save again with it instead of being
        // found stale by its own earlier save.
        copy.revision_ = stored->revision_;
        updated = *stored;
    }
    listeners_.notify(&ShareManagerListener::shareUpdated, updated);
    return Update::kDone;
}

// Matches on guid alone; the row is deleted only after the lock is released.
bool ShareManager::removeShare(const Share& share) {
    Share removed;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = shares_.begin();
        while (it != shares_.end() && it->guid_ != share.guid_) ++it;
        if (it == shares_.end()) return false;
        removed = *it;
        shares_.erase(it);
    }
    deleteDatabaseEntry(removed);
    LOG_INFO(kCategory, "Removed share '%s'", removed.name_.c_str());
    listeners_.notify(&ShareManagerListener::shareRemoved, removed);
    return true;
}

Share* ShareManager::storedShare(const Guid& guid) {
    for (Share& share : shares_) {
        if (share.guid_ == guid) return &share;
    }
    return nullptr;
}

bool ShareManager::findShareByGuid(const Guid& guid, Share* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Share* share = storedShare(guid);
    if (share && out) *out = *share;
    return share != nullptr;
}

bool ShareManager::findShareByName(const std::string& name, Share* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const Share& share : shares_) {
        if (equalsIgnoringCase(share.name_, name)) {
            if (out) *out = share;
            return true;
        }
    }
    return false;
}

bool ShareManager::findShareByDbId(int64_t dbId, Share* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const Share& share : shares_) {
        if (share.dbId_ == dbId) {
            if (out) *out = share;
            return true;
        }
    }
    return false;
}

std::vector<Share> ShareManager::getShares() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return shares_;
}

// A never-indexed share is due even with automatic indexing off. Otherwise the gap must exceed the
// interval: with 60 minutes and a last run at 1000, the share is due once now() passes 4600, not
// at 4600 itself.
std::vector<Share> ShareManager::getSharesToIndex() {
    const int64_t time = now();
    std::vector<Share> due;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const Share& share : shares_) {
        const bool neverIndexed = share.lastIndexedTime_ == 0;
        const bool intervalPassed =
            share.autoIndex_ && time - share.lastIndexedTime_ > static_cast<int64_t>(share.autoIndexInterval_) * 60;
        if (neverIndexed || intervalPassed) due.push_back(share);
    }
    return due;
}
