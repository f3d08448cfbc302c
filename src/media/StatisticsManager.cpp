/*
 * Keeps download statistics per user. Each transfer is counted at once into the user's cached
 * DownloadTotals and into a pending batch per user and UTC day. Later, save adds every batch to
 * its day's row in the downloads table in one transaction. Totals are read from the table on first
 * use. Each time they are read or added to, checkPeriods rolls them against the current local
 * time, so a day, Sunday-based week or month that has ended reads as zero. Every public method
 * takes the same recursive mutex.
 */
#include "media/StatisticsManager.h"

#include <algorithm>
#include <map>
#include <exception>
#include <memory>
#include <optional>

#include "config/DatabaseNames.h"
#include "core/LogManager.h"
#include "core/TaskRunner.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "db/DatabaseTask.h"
#include "security/User.h"
#include "security/UserManager.h"

namespace {
constexpr const char* kCategory = "StatisticsManager";

// The week number of strftime's "%U": weeks begin on Sunday, days before the first Sunday are 0.
int weekOfYear(const std::tm& date) { return (date.tm_yday + 7 - date.tm_wday) / 7; }

// Counts `files` and `bytes` made at `time` into the periods of `totals` that contain now.
void addToTotals(DownloadTotals& totals, int64_t files, int64_t bytes, int64_t time) {
    const std::tm today = localTime(now());
    const std::tm then = localTime(time);
    // Local calendar fields decide the periods: today needs the same year, month and day of the
    // month. A transfer from another year reaches only the all-time total.
    if (today.tm_year == then.tm_year) {
        if (today.tm_mon == then.tm_mon) {
            totals.monthFiles += files;
            totals.monthBytes += bytes;
            if (today.tm_mday == then.tm_mday) {
                totals.todayFiles += files;
                totals.todayBytes += bytes;
            }
        }
        // Example: with Jan 1 a Wednesday (tm_yday 0, tm_wday 3), weekOfYear gives (0+7-3)/7 = 0,
        // and Sunday Jan 5 (yday 4, wday 0) gives 11/7 = 1.
        if (weekOfYear(today) == weekOfYear(then)) {
            totals.weekFiles += files;
            totals.weekBytes += bytes;
        }
    }
    totals.totalFiles += files;
    totals.totalBytes += bytes;
}

// Zeroes the periods that ended since the last check.
void checkPeriods(DownloadTotals& totals) {
    const int64_t time = now();
    // The first check only stamps the time; there is no earlier check to compare with, so nothing
    // is zeroed.
    if (totals.lastCheck <= 0) {
        totals.lastCheck = time;
        return;
    }
    const std::tm today = localTime(time);
    const std::tm last = localTime(totals.lastCheck);
    const bool sameYear = today.tm_year == last.tm_year;
    const bool sameMonth = sameYear && today.tm_mon == last.tm_mon;
    if (!sameMonth || today.tm_mday != last.tm_mday) {
        totals.todayBytes = 0;
        totals.todayFiles = 0;
    }
    if (!sameMonth) {
        totals.monthBytes = 0;
        totals.monthFiles = 0;
    }
    // Week numbers restart with each year, so a change of year always zeroes the week, matching
    // addToTotals, which compares weeks only within one year.
    if (!sameYear || weekOfYear(today) != weekOfYear(last)) {
        totals.weekBytes = 0;
        totals.weekFiles = 0;
    }
    totals.lastCheck = time;
}
}  // namespace

// Listens to the process-wide user manager. With a null manager, addDownload ignores every
// transfer.
StatisticsManager::StatisticsManager() : StatisticsManager(UserManager::instance()) {}

StatisticsManager::StatisticsManager(UserManager* users) : users_(users) {
    if (users_) users_->addListener(this);
}

StatisticsManager::~StatisticsManager() {
    DownloadAccounting::uninstall(this);
    if (users_) users_->removeListener(this);
}

int StatisticsManager::load() {
    LOG_DEBUG(kCategory, "Loading");
    return 0;
}

DownloadTotals& StatisticsManager::cachedTotals(int64_t userId, const std::string& userName) {
    const auto found = totals_.find(userId);
    if (found != totals_.end()) return found->second;

    // The entry is made before the database is read. If the connection or query fails, it stays
    // cached with whatever was read, and later calls return it without reading again.
    DownloadTotals& totals = totals_[userId];
    totals.userId = userId;
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kShared);
    if (!connection) return totals;
    try {
        sqlite3x::command query(*connection, "SELECT files,size,timeStamp FROM [downloads] WHERE userId=?");
        query.bind(1, userId);
        sqlite3x::reader rows = query.executeReader();
        while (rows.read()) addToTotals(totals, rows.getInt64(0), rows.getInt64(1), rows.getInt64(2));
    } catch (const std::exception& error) {
        LOG_WARNING(kCategory, "Could not get download statistics for user '%s' [%s]", userName.c_str(), error.what());
    }
    return totals;
}

DownloadTotals StatisticsManager::getTotals(const User& user) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DownloadTotals& totals = cachedTotals(user.dbId(), user.name());
    // Rolled on each read, so totals cached yesterday come back with today zeroed. The caller gets
    // a copy made after the roll.
    checkPeriods(totals);
    return totals;
}

void StatisticsManager::recordTransfer(const User& user, int64_t startTime, int64_t bytes) {
    Download download;
    download.timeStamp = startTime;
    download.size = bytes;
    download.userId = user.dbId();
    addDownload(download);
}

namespace {
// The UTC calendar day of a time, as SQLite's DATE(time,'unixepoch') tells days apart.
int64_t utcDay(int64_t time) { return time >= 0 ? time / 86400 : -((-time + 86399) / 86400); }
}  // namespace

void StatisticsManager::addDownload(const Download& download) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    User user;
    // An unknown user, or no user manager, means the transfer is neither counted nor saved.
    if (!users_ || !users_->findUserByDbId(download.userId, &user)) return;
    DownloadTotals& totals = cachedTotals(user.dbId(), user.name());
    // Roll the periods first, or the next check would zero this transfer along with yesterday's.
    checkPeriods(totals);
    // The transfer goes in by its own start time, so one started before midnight and reported
    // after it is missing from today's count.
    addToTotals(totals, 1, download.size, download.timeStamp);

    // Example: timeStamp 90000 gives day 1, and -1 gives -1 rather than 0. This matches SQLite's
    // DATE(...,'unixepoch'), so a batch lines up with the row save will look for.
    const int64_t day = utcDay(download.timeStamp);
    auto found = batchOf_.find(std::make_pair(download.userId, day));
    if (found == batchOf_.end()) {
        found = batchOf_.emplace(std::make_pair(download.userId, day), pending_.size()).first;
        pending_.push_back(PendingBatch{download.userId, 0, 0, 0});
    }
    PendingBatch& batch = pending_[found->second];
    ++batch.files;
    batch.size += download.size;
    // This is the latest reported time, not the largest, but it stays within the batch's UTC day
    // either way.
    batch.lastTimeStamp = download.timeStamp;
    ++pendingTransfers_;
}

int StatisticsManager::save() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LOG_DEBUG(kCategory, "Saving");

    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return 0;
    try {
        sqlite3x::transaction transaction(*connection);
        // Prepared once for all pending transfers, at first use: a statement that cannot be prepared
        // fails each transfer in turn, as running it would.
        std::optional<sqlite3x::command> findRow, updateRow, insertRow;
        // If a batch's statements throw, the batch is logged and skipped. The transaction still
        // commits, and the clear below drops that batch with the rest.
        for (const PendingBatch& batch : pending_) {
            try {
                int64_t rowId = 0;
                bool found = false;
                {
                    if (!findRow) {
                        findRow.emplace(*connection,
                                        "SELECT downloadId FROM [downloads] "
                                        "WHERE DATE(timeStamp,'unixepoch')=DATE(?1,'unixepoch') AND userId=?2 LIMIT 1");
                    }
                    // The row is found by the UTC day of the batch's time, the same day utcDay
                    // keyed the batch by, so each batch adds to at most one row.
                    findRow->bind(1, batch.lastTimeStamp).bind(2, batch.userId);
                    sqlite3x::reader row = findRow->executeReader();
                    if (row.read()) {
                        found = true;
                        rowId = row.getInt64(0);
                    }
                }
                if (found) {
                    if (!updateRow) {
                        // Parameters are numbered (?1 size, ?2 timeStamp, ?3 rowId, ?4 files), so
                        // the binds below match whatever their order in the text.
                        updateRow.emplace(*connection, "UPDATE [downloads] SET files=files+?4,size=size+?1,timeStamp=?2 "
                                                       "WHERE downloadId=?3");
                    }
                    updateRow->bind(1, batch.size).bind(2, batch.lastTimeStamp).bind(3, rowId).bind(4, batch.files)
                        .executeNonQuery();
                } else {
                    if (!insertRow) {
                        insertRow.emplace(*connection, "INSERT INTO [downloads] (userId,files,size,timeStamp) "
                                                       "VALUES (?1,?4,?2,?3)");
                    }
                    insertRow->bind(1, batch.userId).bind(2, batch.size).bind(3, batch.lastTimeStamp).bind(4, batch.files)
                        .executeNonQuery();
                }
            } catch (const std::exception& error) {
                LOG_WARNING(kCategory, "Could not save download statistics [%s]", error.what());
            }
        }
        // Batches are cleared only after the commit. If opening or committing the transaction
        // throws, the outer catch leaves every batch for the next save.
        transaction.commit();
        pending_.clear();
        batchOf_.clear();
        pendingTransfers_ = 0;
    } catch (const std::exception& error) {
        LOG_WARNING(kCategory, "Could not save download statistics [%s]", error.what());
    }
    return 0;
}

void StatisticsManager::userRemoved(const Event&, const User& user) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t userId = user.dbId();
    // Dropping batches shifts the indices into pending_, so batchOf_ and the transfer count are
    // rebuilt from the kept batches.
    std::vector<PendingBatch> kept;
    batchOf_.clear();
    pendingTransfers_ = 0;
    for (const PendingBatch& batch : pending_) {
        if (batch.userId == userId) continue;
        const int64_t day = utcDay(batch.lastTimeStamp);
        batchOf_.emplace(std::make_pair(batch.userId, day), kept.size());
        // Each counted transfer added one to its batch's files, so summing files restores the
        // count.
        pendingTransfers_ += static_cast<size_t>(batch.files);
        kept.push_back(batch);
    }
    pending_.swap(kept);
    totals_.erase(userId);

    auto task = std::make_unique<DatabaseTask>(DatabaseNames::kServer, "DELETE FROM [downloads] WHERE userId=?",
                                               ConnectionMode::kExclusive, std::vector<int64_t>{userId});
    if (TaskRunner* runner = TaskRunner::instance()) {
        runner->add(std::move(task));
    } else {
        task->run();  // nobody to defer it to: the rows must go all the same
    }
}

size_t StatisticsManager::pendingCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pendingTransfers_;
}
