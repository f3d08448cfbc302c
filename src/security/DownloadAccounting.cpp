/*
 * Keeps the installed accounting pointer in one process-wide atomic, so install, uninstall and
 * installed can be called from any thread without a lock.
 */
#include "security/DownloadAccounting.h"

#include <atomic>

namespace {
std::atomic<DownloadAccounting*> current{nullptr};
}  // namespace

DownloadAccounting* DownloadAccounting::installed() { return current.load(); }

void DownloadAccounting::install(DownloadAccounting* accounting) { current.store(accounting); }

void DownloadAccounting::uninstall(DownloadAccounting* accounting) {
    DownloadAccounting* expected = accounting;
    current.compare_exchange_strong(expected, nullptr);
}
