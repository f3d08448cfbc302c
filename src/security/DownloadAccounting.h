#pragma once

#include <cstdint>

class User;

// A user's counts for the current local day, week ("%U" numbering: weeks begin on Sunday), month
// and all time.
struct DownloadTotals {
    int64_t lastCheck = 0;  // time of the last period check; 0 for a new record
    int64_t todayBytes = 0;
    int64_t todayFiles = 0;
    int64_t monthBytes = 0;
    int64_t monthFiles = 0;
    int64_t totalBytes = 0;
    int64_t totalFiles = 0;
    int64_t weekBytes = 0;
    int64_t weekFiles = 0;
    int64_t userId = 0;
};

// Where transfers are counted: the transfer quota of a user is checked against its totals, and the
// file sender records each finished transfer. Declared here, beside the quota, so that neither the
// accounts nor the HTTP server need the statistics that implement it (media); start-up installs
// the implementation. Without one, every total is zero and transfers go uncounted.
class DownloadAccounting {
public:
    virtual ~DownloadAccounting() = default;

    // A copy of the user's totals, periods checked against now().
    virtual DownloadTotals getTotals(const User& user) = 0;
    // Counts a transfer of `bytes` that started at `startTime` (seconds since 1970 UTC).
    virtual void recordTransfer(const User& user, int64_t startTime, int64_t bytes) = 0;

    // The installed accounting, or null.
    static DownloadAccounting* installed();
    static void install(DownloadAccounting* accounting);
    // Clears the installed accounting when it is `accounting`, so a dying one never stays reachable.
    static void uninstall(DownloadAccounting* accounting);
};
