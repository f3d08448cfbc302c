#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/PersistentManager.h"
#include "core/Singleton.h"
#include "security/DownloadAccounting.h"
#include "security/UserManagerListener.h"

class User;
class UserManager;

// One finished transfer, kept in memory until the next save.
struct Download {
    int64_t timeStamp = 0;  // start of the transfer, seconds since 1970 UTC
    int64_t size = 0;       // bytes sent
    int64_t userId = 0;     // dbId of the user
};

// Download statistics per user in the table downloads of the database "server", one row per user
// and UTC day. Transfers wait in memory until save; a per-user cache of totals answers at once.
// Listens to the user manager it was created with (UserManager::instance() by default) to drop a
// removed user's statistics. It is the server's DownloadAccounting once start-up installs it. One mutex serialises every operation, database work included.
class StatisticsManager : public Singleton<StatisticsManager>,
                          public PersistentManager,
                          public UserManagerListener,
                          public DownloadAccounting {
public:
    StatisticsManager();
    explicit StatisticsManager(UserManager* users);
    ~StatisticsManager() override;

    // Always 0; the data stays in the database.
    int load() override;
    // Writes the pending transfers in one transaction. Always 0; without a connection, or when the
    // transaction fails, the transfers wait for the next save.
    int save() override;

    // Counts a transfer of a known user (others are ignored).
    void addDownload(const Download& download);
    // A copy of the user's totals, read from the database on first use, periods checked against
    // now().
    DownloadTotals getTotals(const User& user) override;
    // addDownload of the user's transfer.
    void recordTransfer(const User& user, int64_t startTime, int64_t bytes) override;

    // Drops the user's pending transfers and cached totals and queues the deletion of its rows.
    void userRemoved(const Event&, const User& user) override;

    // For tests: transfers not yet saved.
    size_t pendingCount();

private:
    DownloadTotals& cachedTotals(int64_t userId, const std::string& userName);

    UserManager* const users_;  // set at construction, not owned
    std::recursive_mutex mutex_;
    // Transfers of one user on one UTC day end in the same row, so they wait as one batch: a busy
    // half minute of small files costs a few statements to save and little memory meanwhile.
    struct PendingBatch {
        int64_t userId = 0;
        int64_t files = 0;
        int64_t size = 0;
        int64_t lastTimeStamp = 0;  // of the latest reported transfer, as the row keeps it
    };
    // Guarded by mutex_:
    std::vector<PendingBatch> pending_;                       // in the order of their first transfer
    std::map<std::pair<int64_t, int64_t>, size_t> batchOf_;  // (userId, UTC day) -> index in pending_
    size_t pendingTransfers_ = 0;
    std::map<int64_t, DownloadTotals> totals_;  // by user dbId
};
