/*
 * Declares the General page, which hands out each of its form widgets so callers can read or drive
 * them, and keeps the period index it first showed for use by write().
 */
#pragma once

#include <QWidget>
#include <cstdint>

class Account;
class QCheckBox;
class QComboBox;
class QLineEdit;

// The "General" page of the user and group dialogs: roles and limits.
class AccountGeneralPage : public QWidget {
    Q_OBJECT
public:
    // 1024 * 1024: the download field shows and accepts whole megabytes, while the record holds
    // bytes.
    static constexpr int64_t kBytesPerMegabyte = 1048576;

    explicit AccountGeneralPage(const Account& account, QWidget* parent = nullptr);

    // Writes the fields that differ from the record into it, so only they are marked changed.
    void write(Account& account) const;

    // These widgets are placed in the page's layouts and so belong to the page; callers must not
    // delete them.
    QCheckBox* admin() const { return admin_; }
    QCheckBox* browser() const { return browser_; }
    QCheckBox* bypassLimits() const { return bypassLimits_; }
    QCheckBox* maxSessionsEnabled() const { return maxSessionsEnabled_; }
    QLineEdit* maxSessions() const { return maxSessions_; }
    QCheckBox* maxSessionsPerIpEnabled() const { return maxSessionsPerIpEnabled_; }
    QLineEdit* maxSessionsPerIp() const { return maxSessionsPerIp_; }
    QCheckBox* maxDownloadEnabled() const { return maxDownloadEnabled_; }
    QLineEdit* maxDownload() const { return maxDownload_; }
    QComboBox* maxDownloadPeriod() const { return maxDownloadPeriod_; }
    QCheckBox* maxBandwidthEnabled() const { return maxBandwidthEnabled_; }
    QLineEdit* maxBandwidth() const { return maxBandwidth_; }
    QCheckBox* maxBitRateEnabled() const { return maxBitRateEnabled_; }
    QLineEdit* maxBitRate() const { return maxBitRate_; }

private:
    // Declaration order is initialisation order: each check box must stay above the field that
    // numberField ties to it.
    QCheckBox* admin_;
    QCheckBox* browser_;
    QCheckBox* bypassLimits_;
    QCheckBox* maxSessionsEnabled_;
    QLineEdit* maxSessions_;
    QCheckBox* maxSessionsPerIpEnabled_;
    QLineEdit* maxSessionsPerIp_;
    QCheckBox* maxDownloadEnabled_;
    QLineEdit* maxDownload_;
    QComboBox* maxDownloadPeriod_;
    QCheckBox* maxBandwidthEnabled_;
    QLineEdit* maxBandwidth_;
    QCheckBox* maxBitRateEnabled_;
    QLineEdit* maxBitRate_;
    // The combo index shown at construction; write() compares against it to tell a user's pick
    // from the fallback index 0.
    int shownPeriodIndex_ = 0;
};
