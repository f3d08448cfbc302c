/*
 * Setters for the fields users and groups share each store the value and set that field's change
 * bit. The option methods read and edit the table; setOption and setOptions always mark it, while
 * removeOption and applyOptionEdits mark it only when they alter it. applySharedChanges goes the
 * other way: from an edited copy it takes only the shared fields whose bits the copy has set, so
 * fields the editor never touched keep their stored values.
 */
#include "security/Account.h"

// Marks even when the value is unchanged, so re-setting a field to its current value still makes
// applySharedChanges overwrite the stored one.
void Account::setName(const std::string& name) {
    name_ = name;
    mark(AccountField::kName);
}

void Account::setDisabled(bool disabled) {
    disabled_ = disabled;
    mark(AccountField::kDisabled);
}

void Account::setAdmin(bool admin) {
    admin_ = admin;
    mark(AccountField::kAdmin);
}

void Account::setBrowser(bool browser) {
    browser_ = browser;
    mark(AccountField::kBrowser);
}

void Account::setBypassLimits(bool bypassLimits) {
    bypassLimits_ = bypassLimits;
    mark(AccountField::kBypassLimits);
}

void Account::setMaxBandwidth(int32_t kilobytesPerSecond) {
    maxBandwidth_ = kilobytesPerSecond;
    mark(AccountField::kMaxBandwidth);
}

void Account::setMaxBandwidthEnabled(bool enabled) {
    maxBandwidthEnabled_ = enabled;
    mark(AccountField::kMaxBandwidthEnabled);
}

void Account::setMaxBitRate(int32_t kilobitsPerSecond) {
    maxBitRate_ = kilobitsPerSecond;
    mark(AccountField::kMaxBitRate);
}

void Account::setMaxBitRateEnabled(bool enabled) {
    maxBitRateEnabled_ = enabled;
    mark(AccountField::kMaxBitRateEnabled);
}

void Account::setMaxDownloadBytes(int64_t bytes) {
    maxDownloadBytes_ = bytes;
    mark(AccountField::kMaxDownloadBytes);
}

void Account::setMaxDownloadEnabled(bool enabled) {
    maxDownloadEnabled_ = enabled;
    mark(AccountField::kMaxDownloadEnabled);
}

void Account::setMaxDownloadPeriod(int32_t period) {
    maxDownloadPeriod_ = period;
    mark(AccountField::kMaxDownloadPeriod);
}

void Account::setMaxSessions(int32_t sessions) {
    maxSessions_ = sessions;
    mark(AccountField::kMaxSessions);
}

void Account::setMaxSessionsEnabled(bool enabled) {
    maxSessionsEnabled_ = enabled;
    mark(AccountField::kMaxSessionsEnabled);
}

void Account::setMaxSessionsPerIp(int32_t sessions) {
    maxSessionsPerIp_ = sessions;
    mark(AccountField::kMaxSessionsPerIp);
}

void Account::setMaxSessionsPerIpEnabled(bool enabled) {
    maxSessionsPerIpEnabled_ = enabled;
    mark(AccountField::kMaxSessionsPerIpEnabled);
}

void Account::setOptions(const OptionMap& options) {
    options_ = options;
    mark(AccountField::kOptions);
}

// Leaves `value` untouched when the name is absent, so a caller may preset a default before
// calling.
bool Account::getOption(const std::string& name, std::string& value) const {
    const auto found = options_.find(name);
    if (found == options_.end()) return false;
    value = found->second;
    return true;
}

// options_ is a std::map, so the names come out in ascending key order.
std::vector<std::string> Account::getOptionNames() const {
    std::vector<std::string> names;
    names.reserve(options_.size());
    for (const auto& option : options_) names.push_back(option.first);
    return names;
}

// Marks even when the name already held this value; applyOptionEdits marks only on a real change.
void Account::setOption(const std::string& name, const std::string& value) {
    options_[name] = value;
    mark(AccountField::kOptions);
}

bool Account::removeOption(const std::string& name) {
    if (options_.erase(name) == 0) return false;
    mark(AccountField::kOptions);
    return true;
}

// Example: with options {a=1}, the edits [a=1, b with no value, c=2] skip a because the value is
// the same, find no b to remove, and set c. That returns true and leaves {a=1, c=2}. The edits
// [a=1] alone return false and leave kOptions unmarked.
bool Account::applyOptionEdits(const std::vector<OptionEdit>& edits) {
    bool changed = false;
    for (const OptionEdit& edit : edits) {
        if (edit.value) {
            const auto found = options_.find(edit.name);
            if (found != options_.end() && found->second == *edit.value) continue;
            options_[edit.name] = *edit.value;
            changed = true;
        } else if (options_.erase(edit.name) > 0) {
            changed = true;
        }
    }
    // Marked once after the loop, and only if some edit altered the table, so a batch of no-op
    // edits does not get the options written back.
    if (changed) mark(AccountField::kOptions);
    return changed;
}

// Copies whole values, so a marked kOptions replaces the entire table and option edits from two
// copies are not merged. guid, dbId, manager and revision are not touched here.
void Account::applySharedChanges(const Account& copy) {
    if (copy.isChanged(AccountField::kName)) name_ = copy.name_;
    if (copy.isChanged(AccountField::kDisabled)) disabled_ = copy.disabled_;
    if (copy.isChanged(AccountField::kAdmin)) admin_ = copy.admin_;
    if (copy.isChanged(AccountField::kBrowser)) browser_ = copy.browser_;
    if (copy.isChanged(AccountField::kBypassLimits)) bypassLimits_ = copy.bypassLimits_;
    if (copy.isChanged(AccountField::kMaxBandwidth)) maxBandwidth_ = copy.maxBandwidth_;
    if (copy.isChanged(AccountField::kMaxBandwidthEnabled)) maxBandwidthEnabled_ = copy.maxBandwidthEnabled_;
    if (copy.isChanged(AccountField::kMaxDownloadBytes)) maxDownloadBytes_ = copy.maxDownloadBytes_;
    if (copy.isChanged(AccountField::kMaxDownloadEnabled)) maxDownloadEnabled_ = copy.maxDownloadEnabled_;
    if (copy.isChanged(AccountField::kMaxDownloadPeriod)) maxDownloadPeriod_ = copy.maxDownloadPeriod_;
    if (copy.isChanged(AccountField::kMaxSessions)) maxSessions_ = copy.maxSessions_;
    if (copy.isChanged(AccountField::kMaxSessionsEnabled)) maxSessionsEnabled_ = copy.maxSessionsEnabled_;
    if (copy.isChanged(AccountField::kMaxSessionsPerIp)) maxSessionsPerIp_ = copy.maxSessionsPerIp_;
    if (copy.isChanged(AccountField::kMaxSessionsPerIpEnabled))
        maxSessionsPerIpEnabled_ = copy.maxSessionsPerIpEnabled_;
    if (copy.isChanged(AccountField::kMaxBitRate)) maxBitRate_ = copy.maxBitRate_;
    if (copy.isChanged(AccountField::kMaxBitRateEnabled)) maxBitRateEnabled_ = copy.maxBitRateEnabled_;
    if (copy.isChanged(AccountField::kOptions)) options_ = copy.options_;
}
