// Shares and the folder browser: the list with counts and indexing progress, adding (from the
// browser), editing (name, folder, rules, automatic indexing), removing, indexing now and aborting,
// as the window's Sharing tab and its progress window do.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "admin/Rules.h"
#include "library/Library.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder's canonical absolute form; empty when it is no folder.
std::string canonicalFolder(const std::string& path) {
    // Only absolute paths are taken. A path holding a NUL byte is refused, since c_str() would cut
    // it off there.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return {};
    char resolved[PATH_MAX];
    // realpath resolves ".", ".." and links, so "/srv/a/../b/" becomes "/srv/b" when that folder
    // exists.
    if (!::realpath(path.c_str(), resolved) || !isFolder(resolved)) return {};
    return resolved;
}

// Any state other than the three named, kIdle included, is reported as "idle".
const char* stateName(int32_t state) {
    switch (state) {
        case IndexJob::kValidating: return "validating";
        case IndexJob::kAnalyzing: return "analyzing";
        case IndexJob::kIndexing: return "indexing";
        default: return "idle";
    }
}

// Without an Indexer the answer has the same shape, with no current job and an empty queue. The
// queue lists only the share ids of waiting jobs.
std::string indexingJson() {
    Indexer* indexer = Indexer::instance();
    if (!indexer) return "{\"current\":null,\"queued\":[]}";
    const IndexJob job = indexer->getCurrentJob();
    std::string current = "null";
    if (job.state != IndexJob::kIdle) {
        current = JsonObject()
                      .number("share", job.shareId)
                      .text("state", stateName(job.state))
                      .boolean("allFiles", job.allFiles)
                      .text("kind", job.kindName())
                      .number("filesRead", job.filesRead)
                      .number("foldersFound", job.directoriesFound)
                      .number("filesFound", job.filesFound)
                      .number("foldersDone", job.directoriesDone)
                      .number("filesDone", job.filesDone)
                      .text("item", job.currentItem)
                      .number("started", job.startTime)
                      .str();
    }
    std::vector<std::string> queued;
    for (const IndexJob& waiting : indexer->getQueuedJobs()) queued.push_back(std::to_string(waiting.shareId));
    return JsonObject().raw("current", current).raw("queued", jsonArray(queued)).str();
}

// How the share follows the disk, and what its last run did.
std::string watchJson(const Share& share) {
    Indexer* indexer = Indexer::instance();
    // Without an Indexer a default-constructed status is reported.
    const ShareWatcher::Status status = indexer ? indexer->watcher().status(share.dbId()) : ShareWatcher::Status();
    return JsonObject().text("state", status.stateName()).text("reason", status.reason).number("folders", status.folders).str();
}

std::string lastRunJson(const Share& share) {
    Indexer* indexer = Indexer::instance();
    if (!indexer) return "null";
    const IndexReport report = indexer->lastRun(share.dbId());
    // A start time of 0 marks a share with no recorded run, reported as null.
    if (report.startTime == 0) return "null";
    std::vector<std::string> unreadable;
    for (const std::string& path : report.unreadable) unreadable.push_back(JsonObject().text("path", path).str());
    return JsonObject()
        .text("kind", report.kind)
        .number("started", report.startTime)
        .number("seconds", report.seconds)
        .boolean("completed", report.completed)
        .number("filesFound", report.filesFound)
        .number("filesRead", report.filesRead)
        .number("added", report.added)
        .number("changed", report.changed)
        .number("removed", report.removed)
        .number("unreadableCount", report.unreadableCount)
        .raw("unreadable", jsonArray(unreadable))
        .str();
}

// Albums and artists of a share as the library counts them.
Library::ShareCounts libraryCounts(const Share& share, const std::map<int64_t, Library::ShareCounts>& all) {
    // A share the library has no counts for gets default-constructed counts.
    const auto found = all.find(share.dbId());
    return found == all.end() ? Library::ShareCounts() : found->second;
}

// The library is asked once for every share's counts; list then picks each share's entry with
// libraryCounts.
std::map<int64_t, Library::ShareCounts> allLibraryCounts() {
    const Library* library = Library::instance();
    return library ? library->shareCounts() : std::map<int64_t, Library::ShareCounts>();
}

std::string shareJson(const Share& share, const Library::ShareCounts& counts) {
    return JsonObject()
        .text("id", share.guid())
        .number("dbId", share.dbId())
        .text("name", share.name())
        .text("path", share.path())
        .text("revision", std::to_string(share.revision()))
        .boolean("autoIndex", share.autoIndex())
        .number("autoIndexInterval", share.autoIndexInterval())
        .boolean("watch", share.watch())
        .raw("watching", watchJson(share))
        .raw("lastRun", lastRunJson(share))
        .number("lastIndexed", share.lastIndexedTime())
        .number("folders", share.directories())
        .number("files", share.files())
        .number("size", share.size())
        .number("albums", counts.albums)
        .number("artists", counts.artists)
        .raw("rules", rulesJson(share.permissions()))
        .str();
}

AdminAnswer list() {
    std::vector<std::string> items;
    const std::map<int64_t, Library::ShareCounts> counts = allLibraryCounts();
    for (const Share& share : ShareManager::instance()->getShares()) items.push_back(shareJson(share, libraryCounts(share, counts)));
    return success(JsonObject().raw("items", jsonArray(items)).raw("indexing", indexingJson()).str());
}

// The same rules as the set-up user name, with '/' also refused.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.find_first_not_of(' ') == std::string::npos) return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/'; });
}

// The change is logged before the file is written, so a failed write is still logged. The 500
// answer leaves the change in effect in memory.
AdminAnswer saved(const AdminRequest& request, const std::string& what, const std::string& body) {
    request.logChange(what);
    if (ShareManager::instance()->save() != 0)
        return failure(500, "not-saved", "The change is made but could not be written to its file.");
    return success(body);
}

// Looks the share up by guid, taken from the request's "id".
bool findShare(const AdminRequest& request, Share& share) {
    return ShareManager::instance()->findShareByGuid(request.text("id"), &share);
}

// Changes only the given copy of the share and collects a readable name of each changed field in
// `what`. The first invalid field returns its error, and callers then store nothing. Fields absent
// from the request stay as they are.
std::optional<AdminAnswer> applyFields(const AdminRequest& request, Share& share, std::vector<std::string>& what) {
    ShareManager* shares = ShareManager::instance();
    if (request.has("name")) {
        const std::string name = request.text("name");
        if (!validName(name)) return failure(400, "bad-name", "Enter a name (at most 64 characters, no \"/\").");
        Share other;
        // The name clash ignores the share itself, so saving a share under its own name is
        // accepted.
        if (shares->findShareByName(name, &other) && other.guid() != share.guid())
            return failure(409, "name-taken", "A share of that name exists already.");
        if (name != share.name()) {
            share.setName(name);
            what.push_back("name");
        }
    }
    if (request.has("path")) {
        // The path is canonicalized before it is compared, so "/srv/b/" and "/srv/b" are the same
        // folder.
        const std::string path = canonicalFolder(request.text("path"));
        if (path.empty()) return failure(400, "bad-path", "Choose an existing folder.");
        if (path != share.path()) {
            share.setPath(path);
            what.push_back("folder");
        }
    }
    if (request.has("autoIndex") && request.flag("autoIndex") != share.autoIndex()) {
        share.setAutoIndex(request.flag("autoIndex"));
        what.push_back("automatic indexing");
    }
    if (request.has("watch") && request.flag("watch") != share.watch()) {
        share.setWatch(request.flag("watch"));
        what.push_back("watching");
    }
    if (request.has("autoIndexInterval")) {
        const std::optional<int64_t> minutes = request.integer("autoIndexInterval", 0);
        // 525600 minutes is 365 days.
        if (!minutes || *minutes < 1 || *minutes > 525600)
            return failure(400, "bad-request", "The interval is a number of minutes from 1 to 525600.");
        if (*minutes != share.autoIndexInterval()) {
            share.setAutoIndexInterval(static_cast<int32_t>(*minutes));
            what.push_back("indexing interval");
        }
    }
    if (request.has("rules")) {
        PermissionList rules;
        // An empty rules text parses to no rules at all.
        if (!parseRules(request.text("rules"), rules))
            return failure(400, "bad-rules", "A rule names an unknown user or group, or a malformed address pattern.");
        if (!sameRules(rules, share.permissions())) {
            share.setPermissions(rules);
            what.push_back("access rules");
        }
    }
    return std::nullopt;
}

// Name and path are required, then applied to a blank share, so both are checked just as they are
// for an edit.
AdminAnswer addShare(AdminRequest& request) {
    Share share;
    std::vector<std::string> what;
    if (!request.has("name") || !request.has("path")) return failure(400, "bad-request", "Give a name and a folder.");
    if (auto refused = applyFields(request, share, what)) return *refused;
    // Open to every account until its rules are changed, unless the page sends rules of its own.
    if (!request.has("rules")) share.setPermissions({Permission{"", "", "", true}});
    if (!ShareManager::instance()->addShare(share)) return failure(500, "not-saved", "The share could not be added.");
    return saved(request, "added the share '" + share.name() + "' for " + share.path(), shareJson(share, libraryCounts(share, allLibraryCounts())));
}

AdminAnswer updateShare(AdminRequest& request) {
    Share share;
    if (!findShare(request, share)) return failure(404, "not-found", "There is no such share.");
    const std::string revision = request.text("revision");
    // The text check refuses a stale page before any work. updateShareAt checks the same revision
    // again at the moment of writing, which catches a change made in between. std::stoull gets
    // only a text equal to std::to_string of the revision.
    if (revision.empty() || revision != std::to_string(share.revision()))
        return failure(409, "stale", "changed by someone else");
    std::vector<std::string> what;
    if (auto refused = applyFields(request, share, what)) return *refused;
    // When nothing changed, the share is returned as it is, with no write and no log entry.
    if (what.empty()) return success(shareJson(share, libraryCounts(share, allLibraryCounts())));
    const ShareManager::Update outcome = ShareManager::instance()->updateShareAt(share, std::stoull(revision));
    if (outcome == ShareManager::Update::kStale) return failure(409, "stale", "changed by someone else");
    if (outcome != ShareManager::Update::kDone) return failure(404, "not-found", "There is no such share.");
    Share current;
    // The share is read again so the answer carries the stored state and its new revision.
    ShareManager::instance()->findShareByGuid(share.guid(), &current);
    std::string list;
    for (const std::string& name : what) list += (list.empty() ? "" : ", ") + name;
    return saved(request, "changed the share '" + current.name() + "' (" + list + ")", shareJson(current, libraryCounts(current, allLibraryCounts())));
}

AdminAnswer removeShare(AdminRequest& request) {
    Share share;
    if (!findShare(request, share)) return failure(404, "not-found", "There is no such share.");
    // A share removed by another request between the lookup and this call also gives 404.
    if (!ShareManager::instance()->removeShare(share)) return failure(404, "not-found", "There is no such share.");
    return saved(request, "removed the share '" + share.name() + "'", "{\"ok\":true}");
}

AdminAnswer indexShare(AdminRequest& request) {
    Share share;
    if (!findShare(request, share)) return failure(404, "not-found", "There is no such share.");
    IndexJob job;
    job.shareId = share.dbId();
    // "all" asks for every file to be read again; without it the job is marked for new files only.
    job.allFiles = request.flag("all");
    Indexer::instance()->queueJob(job);
    request.logChange(std::string("started indexing the share '") + share.name() + "' (" +
                      (job.allFiles ? "all files" : "new files only") + ")");
    // The answer includes the queue, so the page sees the new job at once.
    return success(JsonObject().boolean("ok", true).raw("indexing", indexingJson()).str());
}

AdminAnswer abortIndexing(AdminRequest& request) {
    Share share;
    if (!findShare(request, share)) return failure(404, "not-found", "There is no such share.");
    Indexer* indexer = Indexer::instance();
    const IndexJob job = indexer->getCurrentJob();
    // Only the job running now can be aborted, and only for this share.
    if (job.state == IndexJob::kIdle || job.shareId != share.dbId())
        return failure(409, "not-indexing", "The share is not being indexed now.");
    indexer->interrupt();
    request.logChange("aborted indexing the share '" + share.name() + "'");
    return success();
}

// The server's folders, for choosing a share's: names and paths of the sub-folders only, never
// files or their contents.
AdminAnswer folders(AdminRequest& request) {
    std::string path = request.text("path");
    if (path.empty()) {
        const char* home = std::getenv("HOME");
        // Without a path the browser starts at HOME when it is a folder, otherwise at "/".
        path = home && isFolder(home) ? home : "/";
    }
    const std::string folder = canonicalFolder(path);
    if (folder.empty()) return failure(404, "not-found", "There is no such folder.");
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            // Names starting with '.' are skipped: ".", ".." and hidden folders.
            if (name.empty() || name[0] == '.') continue;
            // At the root the prefix is empty, so paths read "/name" rather than "//name".
            const std::string full = (folder == "/" ? "" : folder) + "/" + name;
            // Links to folders are listed too, under the link's own path rather than its target.
            if (isFolder(full)) names.push_back(name);
        }
        ::closedir(directory);
    } else {
        return failure(403, "unreadable", "The server may not read this folder.");
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> items;
    for (const std::string& name : names) {
        items.push_back(JsonObject().text("name", name).text("path", (folder == "/" ? "" : folder) + "/" + name).str());
    }
    // "/" has no parent (sent as null), "/home" has "/", and "/home/u" has "/home".
    const std::string parent = folder == "/" ? "" : (folder.rfind('/') == 0 ? "/" : folder.substr(0, folder.rfind('/')));
    return success(JsonObject()
                       .text("path", folder)
                       .raw("parent", parent.empty() ? "null" : jsonString(parent))
                       .raw("items", jsonArray(items))
                       .str());
}

}  // namespace

// A GET lists the shares and the indexing state. A POST is refused or allowed as a change, then
// dispatched on "action".
AdminAnswer sharesArea(AdminRequest& request) {
    const bool change = request.isPost();
    if (auto refused = request.refuse(change)) return *refused;
    if (!change) return list();
    const std::string action = request.text("action");
    if (action == "add") return addShare(request);
    if (action == "update") return updateShare(request);
    if (action == "delete") return removeShare(request);
    if (action == "index") return indexShare(request);
    if (action == "abort") return abortIndexing(request);
    return failure(400, "bad-request", "Unknown action.");
}

AdminAnswer foldersArea(AdminRequest& request) {
    // The folder browser only reads, so it is checked as a read whatever the method.
    if (auto refused = request.refuse(false)) return *refused;
    return folders(request);
}
