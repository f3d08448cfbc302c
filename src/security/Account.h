#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Utilities.h"

class UserManager;

// Codes of a download quota's period (maxDownloadPeriod); 0 or less means no quota.
struct DownloadPeriod {
    static constexpr int32_t Day = 1;
    static constexpr int32_t Week = 2;
    static constexpr int32_t Month = 3;
};

// Change markers: which fields a copy changed since it left the manager. updateUser and
// updateGroup apply only the marked ones.
enum class AccountField : int {
    kName,
    kDisabled,
    kAdmin,
    kBrowser,
    kBypassLimits,
    kMaxBandwidth,
    kMaxBandwidthEnabled,
    kMaxDownloadBytes,
    kMaxDownloadEnabled,
    kMaxDownloadPeriod,
    kMaxSessions,
    kMaxSessionsEnabled,
    kMaxSessionsPerIp,
    kMaxSessionsPerIpEnabled,
    kMaxBitRate,
    kMaxBitRateEnabled,
    kOptions,
    // Users only:
    kPassword,
    kLogins,
    kLastKnownIp,
    kLastLoginTime,
    kMemberOf,
    // Groups only:
    kMembers,
    kCount
};

using OptionMap = std::map<std::string, std::string>;

// One change to an option table: set `name` to `value`, or remove it when `value` is empty.
struct OptionEdit {
    std::string name;
    std::optional<std::string> value;
};

// What users and groups share: identity, name, roles, limits and free-form options. Plain values,
// copied in and out of the UserManager; a copy is independent of the stored record. Every setter
// marks its field; guid, dbId and manager are set by the manager only.
class Account {
public:
    static constexpr int32_t kDefaultMaxBandwidth = 100;  // kilobytes per second
    static constexpr int32_t kDefaultMaxSessions = 1;
    static constexpr int32_t kDefaultMaxBitRate = 128;  // kbit/s

    const Guid& guid() const { return guid_; }
    int64_t dbId() const { return dbId_; }
    // The manager the record was loaded into or added to; null for a record never handed to one.
    UserManager* manager() const { return manager_; }

    const std::string& name() const { return name_; }
    bool disabled() const { return disabled_; }
    bool admin() const { return admin_; }
    bool browser() const { return browser_; }
    bool bypassLimits() const { return bypassLimits_; }
    int32_t maxBandwidth() const { return maxBandwidth_; }
    bool maxBandwidthEnabled() const { return maxBandwidthEnabled_; }
    int64_t maxDownloadBytes() const { return maxDownloadBytes_; }
    bool maxDownloadEnabled() const { return maxDownloadEnabled_; }
    int32_t maxDownloadPeriod() const { return maxDownloadPeriod_; }
    int32_t maxSessions() const { return maxSessions_; }
    bool maxSessionsEnabled() const { return maxSessionsEnabled_; }
    int32_t maxSessionsPerIp() const { return maxSessionsPerIp_; }
    bool maxSessionsPerIpEnabled() const { return maxSessionsPerIpEnabled_; }
    // The highest bit rate streams are sent at, in kbit/s; richer files are transcoded.
    int32_t maxBitRate() const { return maxBitRate_; }
    bool maxBitRateEnabled() const { return maxBitRateEnabled_; }
    const OptionMap& options() const { return options_; }
    // Changes whenever an editor's fields of the stored record change (not at log-ons), so an
    // editor holding an older copy can tell that someone else saved meanwhile. Kept in memory
    // only; it starts from the clock, so copies read before a restart never match.
    uint64_t revision() const { return revision_; }

    void setName(const std::string& name);
    void setDisabled(bool disabled);
    void setAdmin(bool admin);
    void setBrowser(bool browser);
    void setBypassLimits(bool bypassLimits);
    void setMaxBandwidth(int32_t kilobytesPerSecond);
    void setMaxBandwidthEnabled(bool enabled);
    void setMaxDownloadBytes(int64_t bytes);
    void setMaxDownloadEnabled(bool enabled);
    void setMaxDownloadPeriod(int32_t period);
    void setMaxSessions(int32_t sessions);
    void setMaxSessionsEnabled(bool enabled);
    void setMaxSessionsPerIp(int32_t sessions);
    void setMaxSessionsPerIpEnabled(bool enabled);
    void setMaxBitRate(int32_t kilobitsPerSecond);
    void setMaxBitRateEnabled(bool enabled);
    void setOptions(const OptionMap& options);

    // The record's own options (not those of its groups).
    bool getOption(const std::string& name, std::string& value) const;
    std::vector<std::string> getOptionNames() const;  // in name order
    void setOption(const std::string& name, const std::string& value);
    // Marks the options only when the name existed; true then.
    bool removeOption(const std::string& name);
    // Applies `edits` in order; marks the options and returns true only when the table changed.
    bool applyOptionEdits(const std::vector<OptionEdit>& edits);

    bool isChanged(AccountField field) const { return changedFields_.test(static_cast<size_t>(field)); }
    bool hasChanges() const { return changedFields_.any(); }
    void clearChanges() { changedFields_.reset(); }

protected:
    Account() = default;
    void mark(AccountField field) { changedFields_.set(static_cast<size_t>(field)); }
    // Copies the marked shared fields of `copy` into this record.
    void applySharedChanges(const Account& copy);

private:
    friend class UserManager;

    Guid guid_;
    int64_t dbId_ = 0;
    UserManager* manager_ = nullptr;
    std::string name_;
    bool disabled_ = false;
    bool admin_ = false;
    bool browser_ = false;
    bool bypassLimits_ = false;
    int32_t maxBandwidth_ = kDefaultMaxBandwidth;
    bool maxBandwidthEnabled_ = false;
    int64_t maxDownloadBytes_ = 0;
    bool maxDownloadEnabled_ = false;
    int32_t maxDownloadPeriod_ = 0;
    int32_t maxSessions_ = kDefaultMaxSessions;
    bool maxSessionsEnabled_ = false;
    int32_t maxSessionsPerIp_ = kDefaultMaxSessions;
    bool maxSessionsPerIpEnabled_ = false;
    int32_t maxBitRate_ = kDefaultMaxBitRate;
    bool maxBitRateEnabled_ = false;
    OptionMap options_;
    uint64_t revision_ = 0;
    std::bitset<static_cast<size_t>(AccountField::kCount)> changedFields_;
};
