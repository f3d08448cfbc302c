/*
 * Follows changes on disk in shares through inotify and passes them to the indexer in batches, and
 * rescans on a timer any share whose folders cannot be watched. Other threads only queue commands,
 * change settings and read statuses under mutex_; run's thread applies the commands and alone uses
 * shares_, watches_ and movesFrom_. Each event maps through watches_ from its watch descriptor to
 * a share and folder and becomes an IndexChange in record, with the two halves of a move paired by
 * cookie. flushDue hands a share's batch to the changed callback once it has been quiet long
 * enough or has waited too long.
 */
#include "media/ShareWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/LogManager.h"

namespace {
constexpr const char* kCategory = "ShareWatcher";
// Close-after-write rather than every modification, so a file being written counts once when done;
// IN_ONLYDIR makes adding a watch fail for anything but a folder.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR;
// A share that never falls quiet still has its changes applied this often.
constexpr int kLongestDelayFactor = 10;

// Owns an inotify descriptor and an eventfd used only to interrupt poll; both are closed with the
// object.
class KernelSource : public InotifySource {
public:
    KernelSource(int inotify, int wake) : inotify_(inotify), wake_(wake) {}
    ~KernelSource() override {
        ::close(inotify_);
        ::close(wake_);
    }
    int addWatch(const std::string& path, uint32_t mask) override {
        const int watch = ::inotify_add_watch(inotify_, path.c_str(), mask);
        // Failure comes back as the negated errno, so callers can tell -ENOSPC from other
        // failures.
        return watch < 0 ? -errno : watch;
    }
    void removeWatch(int watch) override { ::inotify_rm_watch(inotify_, watch); }
    // Waits up to `milliseconds` for either descriptor. False only when poll or a read fails for a
    // reason other than an interruption or an empty queue, after which run drops the source.
    // Reading the eventfd resets its counter so the next poll blocks again.
    bool read(std::vector<WatchEvent>& events, int milliseconds) override {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, milliseconds);
        if (ready < 0) return errno == EINTR;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            if (::read(wake_, &count, sizeof count) < 0) {
                // Another reader took it; nothing to do.
            }
        }
        // Woken or timed out without inotify data: true with no events, so run goes round and
        // applies new commands.
        if (!(fds[0].revents & POLLIN)) return true;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
            if (length < 0) return errno == EAGAIN || errno == EINTR;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                WatchEvent out;
                out.watch = event->wd;
                out.mask = event->mask;
                out.cookie = event->cookie;
                if (event->len) out.name = event->name;  // padded with zero bytes
                events.push_back(std::move(out));
                // Each record is the fixed header followed by len bytes of name, so records in one
                // read differ in size.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // A read under half the buffer is taken as having emptied the queue; a fuller one
            // reads again, and the nonblocking descriptor ends that loop with EAGAIN, which also
            // counts as success.
            if (length < static_cast<ssize_t>(sizeof buffer / 2)) return true;
        }
    }
    void wake() override {
        const uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) {
            // The counter is full: a wake-up is pending anyway.
        }
    }

private:
    const int inotify_;
    const int wake_;
};

// True only for paths strictly below the folder: '/m/a/b' is under '/m/a', while '/m/ab' and
// '/m/a' itself are not.
bool isUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}
}  // namespace

// 0 when statfs fails; 0 matches no entry of the known types, so such a path is treated as local.
int64_t InotifySource::fileSystemType(const std::string& path) {
    struct statfs info;
    return ::statfs(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.f_type) : 0;
}

// Both descriptors are nonblocking and close-on-exec; when the eventfd cannot be made, the inotify
// descriptor is closed and nullptr returned.
std::unique_ptr<InotifySource> InotifySource::create() {
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return nullptr;
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        ::close(inotify);
        return nullptr;
    }
    return std::make_unique<KernelSource>(inotify, wake);
}

// Compares the low 32 bits of the type with the table; `name` is set only on a match.
bool ShareWatcher::isRemoteFileSystem(int64_t type, std::string* name) {
    struct Known {
        uint32_t magic;
        const char* name;
    };
    static const Known kKnown[] = {
        {0x6969, "NFS"},           {0x517B, "SMB"},  {0xFF534D42, "CIFS"}, {0xFE534D42, "SMB2"},
        {0x65735546, "FUSE"},      {0x01021997, "9P"}, {0x564C, "NCP"},     {0x73757245, "Coda"},
        {0x5346414F, "AFS"},
    };
    for (const Known& known : kKnown) {
        if (static_cast<uint32_t>(type) == known.magic) {
            if (name) *name = known.name;
            return true;
        }
    }
    return false;
}

const char* ShareWatcher::Status::stateName() const {
    switch (state) {
        case State::kWatching: return "watching";
        case State::kRescanning: return "rescanning";
        default: return "off";
    }
}

ShareWatcher::ShareWatcher(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

ShareWatcher::~ShareWatcher() { stop(); }

void ShareWatcher::setSource(std::unique_ptr<InotifySource> source) { source_ = std::move(source); }

void ShareWatcher::setSettings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
}

// A source set beforehand, as tests may do, is kept. Without any, the warning reports errno from
// the failed create, and the thread starts anyway.
bool ShareWatcher::start() {
    if (!source_) source_ = InotifySource::create();
    if (!source_) {
        LOG_WARNING(kCategory, "Changes on disk cannot be followed; shares are rescanned instead [%s]", std::strerror(errno));
        // Without a source the thread still runs the periodic rescans.
    }
    return thread_.start();
}

// Waking the source breaks a blocking poll so the thread sees the stop request before the join.
void ShareWatcher::stop() {
    thread_.requestStop();
    if (source_) source_->wake();
    thread_.join();
}

// Applied in order on the watcher thread. Both wakes are needed because run blocks either in the
// source's read or, without a source, in the thread's wait.
void ShareWatcher::watchShare(int64_t shareId, const std::string& name, const std::string& path, bool watch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back({shareId, name, path, watch});
    }
    if (source_) source_->wake();
    thread_.notify();
}

void ShareWatcher::unwatchShare(int64_t shareId) { watchShare(shareId, std::string(), std::string(), false); }

ShareWatcher::Status ShareWatcher::status(int64_t shareId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = statuses_.find(shareId);
    return found == statuses_.end() ? Status() : found->second;
}

// Counts the share's folders in watches_, then stores the result under the lock. The reason is
// kept from the stored status, because fallBack and startShare set it directly; a share no longer
// in shares_ has its status removed.
void ShareWatcher::publishStatus(int64_t shareId) {
    Status status;
    auto share = shares_.find(shareId);
    if (share != shares_.end()) {
        status.state = share->second.fallback ? State::kRescanning : State::kWatching;
        for (const auto& [watch, watched] : watches_)
            if (watched.shareId == shareId) ++status.folders;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (share == shares_.end()) {
        statuses_.erase(shareId);
    } else {
        status.reason = statuses_[shareId].reason;
        statuses_[shareId] = status;
    }
}

void ShareWatcher::run() {
    std::vector<WatchEvent> events;
    while (!thread_.isStopRequested()) {
        applyCommands();
        // Wake for the first share due to be flushed or rescanned, at least once a second.
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::seconds(1);
        std::chrono::milliseconds quiet;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quiet = settings_.quietPeriod;
        }
        for (const auto& [id, share] : shares_) {
            // With a quiet period of 2 seconds and a last event at t, the loop wakes by t+2s; a
            // falling-back share wakes it at its rescan time.
            if (!share.pending.empty()) next = std::min(next, share.lastEvent + quiet);
            if (share.fallback) next = std::min(next, share.nextRescan);
        }
        const int wait = static_cast<int>(
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
        events.clear();
        if (source_) {
            if (!source_->read(events, wait)) {
                LOG_WARNING(kCategory, "Changes on disk can no longer be followed [%s]", std::strerror(errno));
                // From here the loop only waits on the thread and receives no more events.
                source_.reset();
            }
        } else {
            thread_.wait(wait);
        }
        for (const WatchEvent& event : events) handle(event);
        flushDue(false);
    }
    // Nothing gathered is lost at a stop that the indexer outlives.
    flushDue(true);
}

// Commands are swapped out under the lock and applied without it, so callers of watchShare never
// wait on tree walks.
void ShareWatcher::applyCommands() {
    std::vector<Command> commands;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(commands_);
    }
    for (const Command& command : commands) {
        auto known = shares_.find(command.shareId);
        std::string root = command.path;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (command.watch && known != shares_.end() && known->second.root == root) {
            known->second.name = command.name;  // nothing else changed for the watcher
            continue;
        }
        if (!command.watch && known == shares_.end()) continue;
        // Any other case, a new path or watching turned on or off, stops the share, sending what
        // it gathered, and starts it afresh.
        stopShare(command.shareId);
        if (command.watch) startShare(command.shareId, command.name, command.path);
        publishStatus(command.shareId);
    }
}

// Clears the last reason, then falls back when there is no source or the root lies on a remote
// file system; otherwise watches the whole tree, where a limit hit during the walk calls fallBack
// itself.
void ShareWatcher::startShare(int64_t shareId, const std::string& name, const std::string& path) {
    ShareState& share = shares_[shareId];
    share.name = name;
    share.root = path;
    while (share.root.size() > 1 && share.root.back() == '/') share.root.pop_back();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_[shareId].reason.clear();
    }
    if (!source_) {
        fallBack(shareId, "changes on disk cannot be followed on this system", false);
        return;
    }
    std::string type;
    if (isRemoteFileSystem(source_->fileSystemType(share.root), &type)) {
        fallBack(shareId, "it lies on a " + type + " file system, which does not report changes made elsewhere", false);
        return;
    }
    watchTree(shareId, share.root);
}

// Pending changes go to the changed callback before the state is dropped; the share's watches and
// unpaired moves go with it.
void ShareWatcher::stopShare(int64_t shareId) {
    auto share = shares_.find(shareId);
    if (share == shares_.end()) return;
    // What was gathered goes to the indexer; it finds the share gone, or still there.
    pending_ -= static_cast<int64_t>(share->second.pending.size());
    if (!share->second.pending.empty() && callbacks_.changed) callbacks_.changed(shareId, std::move(share->second.pending));
    for (auto watch = watches_.begin(); watch != watches_.end();) {
        if (watch->second.shareId == shareId) {
            if (source_) source_->removeWatch(watch->first);
            watch = watches_.erase(watch);
        } else {
            ++watch;
        }
    }
    for (auto move = movesFrom_.begin(); move != movesFrom_.end();)
        move = move->second.shareId == shareId ? movesFrom_.erase(move) : std::next(move);
    shares_.erase(share);
}

// Walks the tree depth first on its own stack. stat follows links, so a linked folder is walked
// too, and the set of device and inode pairs stops the walk at a folder already seen. parentDevice
// is 0 for the start folder, whose file system is not checked here. False when the share fell back
// and so has no watch left.
bool ShareWatcher::watchTree(int64_t shareId, const std::string& folder) {
    bool includeHidden;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        includeHidden = settings_.includeHidden;
    }
    struct Pending {
        std::string path;
        dev_t parentDevice;
    };
    std::vector<Pending> stack{{folder, 0}};
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        struct stat info;
        if (::stat(current.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        if (!seen.insert({info.st_dev, info.st_ino}).second) continue;  // a link back up
        std::string type;
        // A file system mounted inside the share is checked as the share's own is.
        if (current.parentDevice != 0 && info.st_dev != current.parentDevice &&
            isRemoteFileSystem(source_->fileSystemType(current.path), &type)) {
            fallBack(shareId, "'" + current.path + "' lies on a " + type + " file system, which does not report changes made elsewhere",
                     false);
            return false;
        }
        const int watch = source_->addWatch(current.path, kMask);
        // Out of watches: the whole share falls back, and fallBack also removes the watches this
        // walk already added.
        if (watch == -ENOSPC) {
            fallBack(shareId, "the system's limit of inotify watches (fs.inotify.max_user_watches) is reached", true);
            return false;
        }
        if (watch < 0) continue;  // unreadable: its files are not indexed either
        watches_[watch] = {shareId, current.path};

        DIR* directory = ::opendir(current.path.c_str());
        if (!directory) continue;
        while (const dirent* entry = ::readdir(directory)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (!includeHidden && name[0] == '.') continue;
            // Links and entries of unknown type are pushed too; stat on the next round decides
            // whether they are folders.
            if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
            stack.push_back({current.path == "/" ? "/" + std::string(name) : current.path + "/" + name, info.st_dev});
        }
        ::closedir(directory);
    }
    return true;
}

void ShareWatcher::unwatchTree(int64_t shareId, const std::string& folder) {
    for (auto watch = watches_.begin(); watch != watches_.end();) {
        if (watch->second.shareId == shareId && (watch->second.path == folder || isUnder(watch->second.path, folder))) {
            if (source_) source_->removeWatch(watch->first);
            watch = watches_.erase(watch);
        } else {
            ++watch;
        }
    }
}

// Keeps the ShareState, drops all its watches and schedules the first rescan one interval from
// now. The warning is logged once per ShareState; stopShare erases that state, so a share started
// again may warn again.
void ShareWatcher::fallBack(int64_t shareId, const std::string& reason, bool limit) {
    ShareState& share = shares_[shareId];
    std::chrono::milliseconds interval;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interval = settings_.rescanInterval;
        statuses_[shareId].reason = reason;
    }
    for (auto watch = watches_.begin(); watch != watches_.end();) {
        if (watch->second.shareId == shareId) {
            if (source_) source_->removeWatch(watch->first);
            watch = watches_.erase(watch);
        } else {
            ++watch;
        }
    }
    share.fallback = true;
    share.nextRescan = std::chrono::steady_clock::now() + interval;
    if (!share.warned) {
        share.warned = true;
        // Whole minutes, at least 1: an interval of 90 seconds reads as 1.
        const long long minutes = std::max<long long>(1, std::chrono::duration_cast<std::chrono::minutes>(interval).count());
        if (limit)
            LOG_WARNING(kCategory,
                        "Share '%s' is not watched: %s. It is rescanned every %lld minutes instead. To watch it, raise the "
                        "limit (for example 'sudo sysctl fs.inotify.max_user_watches=524288', and the same line in a file "
                        "of /etc/sysctl.d/ to keep it) and restart the server",
                        share.name.c_str(), reason.c_str(), minutes);
        else
            LOG_WARNING(kCategory, "Share '%s' is not watched: %s. It is rescanned every %lld minutes instead",
                        share.name.c_str(), reason.c_str(), minutes);
    }
}

void ShareWatcher::record(int64_t shareId, IndexChange change) {
    ShareState& share = shares_[shareId];
    const auto now = std::chrono::steady_clock::now();
    // firstEvent marks the start of a batch and lastEvent its latest change; flushDue times the
    // batch by both.
    if (share.pending.empty()) share.firstEvent = now;
    // Set before the repeat check, so a collapsed repeat still restarts the quiet period. Only a
    // repeat of the last entry collapses: a, a gives one change, but a, b, a gives three.
    share.lastEvent = now;
    // The same file closed again and again (a slow writer that reopens) is one change.
    if (change.kind == IndexChange::kChanged && !share.pending.empty() && share.pending.back().kind == IndexChange::kChanged &&
        share.pending.back().path == change.path)
        return;
    share.pending.push_back(std::move(change));
    ++pending_;
}

// Lost events: unpaired moves and every watched share's pending changes are dropped, and each
// watched share gets a full rescan instead; falling-back shares keep their own timer.
void ShareWatcher::handle(const WatchEvent& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: every watched share is checked once, and what was gathered is covered by it.
        LOG_INFO(kCategory, "Too many changes at once to follow one by one; the watched shares are rescanned");
        movesFrom_.clear();
        for (auto& [id, share] : shares_) {
            if (share.fallback) continue;
            pending_ -= static_cast<int64_t>(share.pending.size());
            share.pending.clear();
            if (callbacks_.rescan) callbacks_.rescan(id);
        }
        return;
    }
    auto found = watches_.find(event.watch);
    if (found == watches_.end()) return;
    // The kernel dropped the watch, after its folder was deleted or removeWatch was called; the
    // mapping goes and the folder count is published again.
    if (event.mask & IN_IGNORED) {
        const int64_t shareId = found->second.shareId;
        watches_.erase(found);
        publishStatus(shareId);
        return;
    }
    if (event.name.empty()) return;
    const int64_t shareId = found->second.shareId;
    const std::string path = found->second.path == "/" ? "/" + event.name : found->second.path + "/" + event.name;
    const bool folder = event.mask & IN_ISDIR;
    bool includeHidden;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        includeHidden = settings_.includeHidden;
    }
    const bool hidden = !includeHidden && event.name[0] == '.';

    if (event.mask & IN_CREATE) {
        // A file is taken when it is closed after writing; a folder at once, with what it already holds.
        if (!folder || hidden) return;
        if (!watchTree(shareId, path)) return;
        record(shareId, {IndexChange::kChanged, path, {}});
        publishStatus(shareId);
    } else if (event.mask & IN_CLOSE_WRITE) {
        record(shareId, {IndexChange::kChanged, path, {}});
    } else if (event.mask & IN_MOVED_FROM) {
        // A delete unless its other half comes.
        record(shareId, {IndexChange::kRemoved, path, {}});
        // The removal's position in pending is kept, so a matching IN_MOVED_TO turns that entry
        // into a move in place rather than adding a second one.
        movesFrom_[event.cookie] = {shareId, path, shares_[shareId].pending.size() - 1, folder};
    } else if (event.mask & IN_MOVED_TO) {
        auto from = movesFrom_.find(event.cookie);
        if (from != movesFrom_.end() && from->second.shareId == shareId) {
            ShareState& share = shares_[shareId];
            // The position is used only while it still holds the removal of the same path;
            // otherwise the move becomes a new entry.
            if (from->second.index < share.pending.size() && share.pending[from->second.index].path == from->second.path) {
                IndexChange& change = share.pending[from->second.index];
                change.kind = IndexChange::kMoved;
                change.to = path;
                share.lastEvent = std::chrono::steady_clock::now();
            } else {
                record(shareId, {IndexChange::kMoved, from->second.path, path});
            }
            // Watch descriptors follow a renamed folder, so only the paths are rewritten: with a
            // move from '/m/a' to '/m/c', a watch on '/m/a/b' becomes '/m/c/b'. A folder moved to
            // a hidden name is then unwatched.
            if (folder) {
                for (auto& [watch, watched] : watches_) {
                    if (watched.shareId != shareId) continue;
                    if (watched.path == from->second.path) watched.path = path;
                    else if (isUnder(watched.path, from->second.path))
                        watched.path = path + watched.path.substr(from->second.path.size());
                }
                if (hidden) unwatchTree(shareId, path);
            }
            movesFrom_.erase(from);
            return;
        }
        // Same cookie, other share: the removal stays recorded there, and a moved folder loses its
        // watches in that share.
        if (from != movesFrom_.end()) {
            // From another share: gone there (already recorded), new here.
            if (from->second.folder) unwatchTree(from->second.shareId, from->second.path);
            movesFrom_.erase(from);
        }
        // Also reached for a move from outside every share. A folder whose walk made the share
        // fall back records nothing, as the rescan covers it.
        if (folder && !hidden && !watchTree(shareId, path)) return;
        record(shareId, {IndexChange::kChanged, path, {}});
        publishStatus(shareId);
    } else if (event.mask & IN_DELETE) {
        record(shareId, {IndexChange::kRemoved, path, {}});
    }
}

// Runs the due rescans of falling-back shares, then sends each batch whose share has been quiet
// for the quiet period or whose first change has waited the longest delay; all=true sends every
// batch and skips the rescans.
void ShareWatcher::flushDue(bool all) {
    std::chrono::milliseconds quiet, interval;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quiet = settings_.quietPeriod;
        interval = settings_.rescanInterval;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, share] : shares_) {
        if (share.fallback && !all && now >= share.nextRescan) {
            share.nextRescan = now + interval;
            if (callbacks_.rescan) callbacks_.rescan(id);
        }
        if (share.pending.empty()) continue;
        // Holds back only while both are true: with a quiet period of 2 s and a change every
        // second, lastEvent never ages, but the batch goes once its first change is 20 s old.
        if (!all && now - share.lastEvent < quiet && now - share.firstEvent < quiet * kLongestDelayFactor) continue;
        // A folder moved out of the share is watched no longer.
        for (auto move = movesFrom_.begin(); move != movesFrom_.end();) {
            // A move-from still unpaired when the batch goes is taken as a move out, so its entry
            // stays a removal.
            if (move->second.shareId == id) {
                if (move->second.folder) unwatchTree(id, move->second.path);
                move = movesFrom_.erase(move);
            } else {
                ++move;
            }
        }
        IndexChanges changes;
        changes.swap(share.pending);
        const int64_t count = static_cast<int64_t>(changes.size());
        if (callbacks_.changed) callbacks_.changed(id, std::move(changes));
        pending_ -= count;  // only now: the indexer's queue holds them
        publishStatus(id);
    }
}
