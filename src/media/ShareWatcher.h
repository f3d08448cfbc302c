#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Runnable.h"
#include "core/WorkerThread.h"
#include "media/IndexJob.h"

// One event of the kernel's change notification (inotify).
struct WatchEvent {
    int watch = -1;  // -1 for an event of the queue itself (an overflow)
    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::string name;  // entry inside the watched folder; empty for the folder itself
};

// The seam over inotify, so tests can deliver what the kernel rarely does (an overflow, the watch
// limit reached, a network file system).
class InotifySource {
public:
    virtual ~InotifySource() = default;
    // A watch descriptor, or -errno (-ENOSPC: the limit of watches is reached).
    virtual int addWatch(const std::string& path, uint32_t mask) = 0;
    virtual void removeWatch(int watch) = 0;
    // Waits at most `milliseconds` for events (or a wake-up) and appends those that came. False
    // when the source cannot deliver any more.
    virtual bool read(std::vector<WatchEvent>& events, int milliseconds) = 0;
    // Ends a read in progress at once; safe from any thread.
    virtual void wake() = 0;
    // statfs's f_type of the file system holding `path`; 0 when it cannot be told.
    virtual int64_t fileSystemType(const std::string& path);

    // The kernel's inotify; null (with errno set) when it cannot be had.
    static std::unique_ptr<InotifySource> create();
};

// Follows the folders of the shares that have `watch` set and hands what changed to the indexer:
// files when they are closed after writing or moved in, folders as they appear (walked once, for
// what was made in them before their watch was set), deletions, and moves inside a share paired by
// their cookie. Changes are gathered until a share has been quiet for the quiet period, so a
// copied album or a save through a temporary file is one batch. Where watching cannot work (the
// watch limit, a network or FUSE file system) the share is rescanned periodically instead, and an
// overflow of the kernel's queue asks for one quick rescan of every watched share. One thread; it
// never touches the index itself.
class ShareWatcher : private Runnable {
public:
    struct Callbacks {
        std::function<void(int64_t shareId, IndexChanges changes)> changed;
        std::function<void(int64_t shareId)> rescan;
    };
    struct Settings {
        std::chrono::milliseconds quietPeriod{2000};
        std::chrono::milliseconds rescanInterval{15 * 60 * 1000};
        bool includeHidden = false;
    };
    enum class State { kOff, kWatching, kRescanning };
    struct Status {
        State state = State::kOff;
        std::string reason;    // why a share is rescanned rather than watched
        int64_t folders = 0;   // folders watched
        const char* stateName() const;
    };

    // The magic numbers of statfs for file systems whose changes made elsewhere are not reported.
    static bool isRemoteFileSystem(int64_t type, std::string* name = nullptr);

    explicit ShareWatcher(Callbacks callbacks);
    ~ShareWatcher() override;

    // Replaces the kernel's source (tests); only while stopped.
    void setSource(std::unique_ptr<InotifySource> source);
    void setSettings(const Settings& settings);

    bool start();
    void stop();

    // Starts (or restarts, with a new path) watching a share; stops it for `watch` false.
    void watchShare(int64_t shareId, const std::string& name, const std::string& path, bool watch);
    void unwatchShare(int64_t shareId);

    Status status(int64_t shareId);
    // Changes gathered and not yet handed to the indexer, in all shares.
    int64_t pendingChanges() const { return pending_.load(); }

private:
    struct ShareState {
        std::string name;
        std::string root;
        bool fallback = false;
        bool warned = false;
        std::chrono::steady_clock::time_point nextRescan;
        IndexChanges pending;
        std::chrono::steady_clock::time_point firstEvent, lastEvent;
    };
    struct Watched {
        int64_t shareId;
        std::string path;
    };
    struct MoveFrom {
        int64_t shareId;
        std::string path;
        size_t index;  // of its change in the share's pending list
        bool folder;
    };
    struct Command {
        int64_t shareId;
        std::string name;
        std::string path;
        bool watch;
    };

    void run() override;
    void applyCommands();
    void startShare(int64_t shareId, const std::string& name, const std::string& root);
    void stopShare(int64_t shareId);
    // Watches `folder` and every folder below it; false when the share fell back to rescans.
    bool watchTree(int64_t shareId, const std::string& folder);
    void unwatchTree(int64_t shareId, const std::string& folder);
    void fallBack(int64_t shareId, const std::string& reason, bool limit);
    void handle(const WatchEvent& event);
    void record(int64_t shareId, IndexChange change);
    void flushDue(bool all);
    void publishStatus(int64_t shareId);

    const Callbacks callbacks_;
    WorkerThread thread_{this};
    std::unique_ptr<InotifySource> source_;

    std::mutex mutex_;
    // Guarded by mutex_:
    Settings settings_;
    std::vector<Command> commands_;
    std::map<int64_t, Status> statuses_;

    std::atomic<int64_t> pending_{0};

    // The thread's own:
    std::map<int64_t, ShareState> shares_;
    std::unordered_map<int, Watched> watches_;
    std::unordered_map<uint32_t, MoveFrom> movesFrom_;
};
