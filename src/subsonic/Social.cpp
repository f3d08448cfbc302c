// The methods on what each user keeps: playlists, stars, ratings, plays and what is playing now.
#include <algorithm>
#include <set>

#include "http/HttpServerRequest.h"
#include "http/Session.h"
#include "media/ShareHandler.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "subsonic/Call.h"
#include "library/UserData.h"

namespace subsonic {
namespace {

// Both accessors dereference the singletons without a null check; only ownerName checks its
// UserManager.
Library& library() { return *Library::instance(); }
UserData& data() { return *UserData::instance(); }

std::string ownerName(int64_t userId) {
    User user;
    UserManager* users = UserManager::instance();
    // An empty name is given when there is no user manager or no user has that database id.
    return users && users->findUserByDbId(userId, &user) ? user.name() : std::string();
}

// The visible tracks of a playlist, in order.
std::vector<Library::Track> visibleTracks(Call& call, const std::vector<int64_t>& ids) {
    // Tracks the viewer cannot see now are dropped silently and the order is kept. Counts,
    // durations and entries all come from this list, so they agree.
    std::vector<Library::Track> tracks;
    for (int64_t id : ids) {
        Library::Track track;
        if (library().track(call.viewer, id, track)) tracks.push_back(std::move(track));
    }
    return tracks;
}

void playlistElement(Element& e, const UserData::Playlist& p, int64_t songs, int64_t duration) {
    e.text("id", Id::playlist(p.id)).text("name", p.name);
    if (!p.comment.empty()) e.text("comment", p.comment);
    e.text("owner", ownerName(p.owner)).boolean("public", p.shared).number("songCount", songs);
    e.number("duration", duration).text("created", isoTime(p.created)).text("changed", isoTime(p.changed));
    // The cover art id is the playlist's own id.
    e.text("coverArt", Id::playlist(p.id));
}

void answerPlaylist(Call& call, const UserData::Playlist& p) {
    const std::vector<Library::Track> tracks = visibleTracks(call, p.tracks);
    int64_t duration = 0;
    for (const auto& t : tracks) duration += t.length;
    Element& e = call.answer.root().child("playlist");
    playlistElement(e, p, static_cast<int64_t>(tracks.size()), duration);
    e.list("entry");
    for (const auto& t : tracks) songElement(call, e.item("entry"), t);
}

// Track ids of "tr-" ids the viewer may see; false (70 answered) when one is not.
bool trackIds(Call& call, const std::vector<std::string>& texts, std::vector<int64_t>& ids) {
    // Checking stops at the first bad id, with ids before it already pushed; every caller returns
    // at once on false.
    for (const std::string& text : texts) {
        const Id id = Id::parse(text);
        Library::Track track;
        if (id.kind != Id::Kind::kTrack || !library().track(call.viewer, id.number, track)) {
            call.notFound("Song");
            return false;
        }
        ids.push_back(id.number);
    }
    return true;
}

bool playlistId(Call& call, const char* name, int64_t& id) {
    std::string text;
    if (!call.require(name, text)) return false;
    const Id parsed = Id::parse(text);
    // -1 marks an id of any other kind; `id` is set either way.
    id = parsed.kind == Id::Kind::kPlaylist ? parsed.number : -1;
    if (id < 0) call.notFound("Playlist");
    return id >= 0;
}

// What an id names, for stars and ratings; false (70 answered) when the viewer cannot see it.
bool markTarget(Call& call, const std::string& text, UserData::Kind& kind, int64_t& number) {
    // `kind` is set only for tracks, albums and artists. Folders, playlists and unparsable ids
    // leave it unset and answer 70 "Item not found".
    const Id id = Id::parse(text);
    number = id.number;
    bool visible = false;
    if (id.kind == Id::Kind::kTrack) {
        Library::Track t;
        kind = UserData::Kind::kTrack;
        visible = library().track(call.viewer, id.number, t);
    } else if (id.kind == Id::Kind::kAlbum) {
        Library::Album a;
        kind = UserData::Kind::kAlbum;
        visible = library().album(call.viewer, id.number, a);
    } else if (id.kind == Id::Kind::kArtist) {
        Library::Artist a;
        kind = UserData::Kind::kArtist;
        visible = library().artist(call.viewer, id.number, a);
    }
    if (!visible) call.notFound("Item");
    return visible;
}

void setStars(Call& call, bool starred) {
    std::vector<std::string> ids = call.texts("id");
    for (const std::string& album : call.texts("albumId")) ids.push_back(album);
    for (const std::string& artist : call.texts("artistId")) ids.push_back(artist);
    // Parameters id, albumId and artistId are merged into one list; error 10 is answered only when
    // all three are absent.
    if (ids.empty()) {
        call.answer.fail(10, "Required parameter is missing: id");
        return;
    }
    std::vector<std::pair<UserData::Kind, int64_t>> targets;
    for (const std::string& text : ids) {
        UserData::Kind kind;
        int64_t number = 0;
        // Every target is checked before any is changed, so one invisible id leaves nothing
        // starred or unstarred.
        if (!markTarget(call, text, kind, number)) return;
        targets.emplace_back(kind, number);
    }
    for (const auto& [kind, number] : targets) data().star(call.user->dbId(), kind, number, starred);
}

void starredLists(Call& call, const char* element, bool id3) {
    Element& e = call.answer.root().child(element);
    // All three lists are declared up front, so a user with no stars still gets empty arrays.
    e.list("artist").list("album").list("song");
    const int64_t user = call.user->dbId();
    for (const auto& [id, when] : data().starred(user, UserData::Kind::kArtist)) {
        Library::Artist artist;
        if (!library().artist(call.viewer, id, artist)) continue;
        if (id3) artistElement(call, e.item("artist"), artist);
        else e.item("artist").text("id", Id::artist(artist.id)).text("name", artist.name).text("starred", isoTime(when));
    }
    for (const auto& [id, when] : data().starred(user, UserData::Kind::kAlbum)) {
        Library::Album album;
        if (!library().album(call.viewer, id, album)) continue;
        if (id3) albumElement(call, e.item("album"), album);
        else albumDirectoryElement(call, e.item("album"), album);
    }
    for (const auto& [id, when] : data().starred(user, UserData::Kind::kTrack)) {
        Library::Track track;
        // Starred items the viewer cannot see now are skipped in each of the three lists.
        if (library().track(call.viewer, id, track)) songElement(call, e.item("song"), track);
    }
}

}  // namespace

void getPlaylists(Call& call) {
    Element& list = call.answer.root().child("playlists");
    list.list("playlist");
    // Counted as getPlaylist counts them: the tracks this user may see now, and their length.
    for (const UserData::Playlist& listed : data().playlists(call.user->dbId())) {
        UserData::Playlist p;
        // Each listed playlist is read again by id before counting, and one that can no longer be
        // read is left out.
        if (!data().playlist(call.user->dbId(), listed.id, p)) continue;
        int64_t duration = 0;
        const std::vector<Library::Track> tracks = visibleTracks(call, p.tracks);
        for (const auto& t : tracks) duration += t.length;
        playlistElement(list.item("playlist"), p, static_cast<int64_t>(tracks.size()), duration);
    }
}

void getPlaylist(Call& call) {
    int64_t id = 0;
    if (!playlistId(call, "id", id)) return;
    UserData::Playlist p;
    // Whether playlists of other users can be read is decided by UserData::playlist.
    if (!data().playlist(call.user->dbId(), id, p)) return call.notFound("Playlist");
    answerPlaylist(call, p);
}

void createPlaylist(Call& call) {
    std::vector<int64_t> tracks;
    // Song ids are checked before either branch, so one invisible song stops both creating and
    // replacing.
    if (!trackIds(call, call.texts("songId"), tracks)) return;
    const int64_t user = call.user->dbId();
    int64_t id = 0;
    if (call.has("playlistId")) {
        // An existing playlist given whole anew: how apps reorder one.
        if (!playlistId(call, "playlistId", id)) return;
        UserData::Playlist p;
        if (!data().playlist(user, id, p)) return call.notFound("Playlist");
        // Only the owner may replace the tracks; a playlist another user can read still answers
        // 50.
        if (p.owner != user) return call.notAuthorised("changing another user's playlist");
        UserData::Change change;
        change.setTracks = true;
        change.tracks = tracks;
        if (call.has("name")) {
            change.setName = true;
            change.name = call.text("name");
        }
        data().updatePlaylist(user, id, change);
    } else {
        std::string name;
        // A new playlist needs a name; replacing keeps the old one unless "name" is given.
        if (!call.require("name", name)) return;
        id = data().createPlaylist(user, name, tracks);
        // An id of 0 means storage failed.
        if (id == 0) return call.answer.fail(0, "The playlist could not be stored");
    }
    UserData::Playlist p;
    // The playlist is read back, so the answer shows the stored state. If the read fails, the
    // answer is an empty success.
    if (data().playlist(user, id, p)) answerPlaylist(call, p);
}

void updatePlaylist(Call& call) {
    int64_t id = 0;
    if (!playlistId(call, "playlistId", id)) return;
    const int64_t user = call.user->dbId();
    UserData::Playlist p;
    if (!data().playlist(user, id, p)) return call.notFound("Playlist");
    // Ownership is checked before the song ids, so a non-owner gets 50 even with bad ids.
    if (p.owner != user) return call.notAuthorised("changing another user's playlist");
    std::vector<int64_t> added;
    if (!trackIds(call, call.texts("songIdToAdd"), added)) return;
    UserData::Change change;
    // Each field changes only when its parameter is present. "public" is true only for the exact
    // text "true".
    if (call.has("name")) {
        change.setName = true;
        change.name = call.text("name");
    }
    if (call.has("comment")) {
        change.setComment = true;
        change.comment = call.text("comment");
    }
    if (call.has("public")) {
        change.setShared = true;
        change.shared = call.text("public") == "true";
    }
    const std::vector<std::string> removed = call.texts("songIndexToRemove");
    // Tracks are rewritten only when something is removed or added. Otherwise the stored list is
    // left as it is.
    if (!removed.empty() || !added.empty()) {
        // Indexes count the entries as stored, including ones the user cannot see now.
        std::set<int64_t> drop;
        for (const std::string& index : removed) {
            // Only runs of digits shorter than ten characters are taken, so stoll cannot overflow.
            // Duplicates collapse in the set, and indexes past the end match nothing. With tracks
            // [a,b,c], removing "1", "1", "7" and adding d gives [a,c,d].
            if (!index.empty() && index.find_first_not_of("0123456789") == std::string::npos && index.size() < 10)
                drop.insert(std::stoll(index));
        }
        change.setTracks = true;
        for (size_t i = 0; i < p.tracks.size(); ++i)
            if (drop.count(static_cast<int64_t>(i)) == 0) change.tracks.push_back(p.tracks[i]);
        // Added tracks go at the end, after removals, whatever their position in the request.
        change.tracks.insert(change.tracks.end(), added.begin(), added.end());
    }
    if (!data().updatePlaylist(user, id, change)) call.answer.fail(0, "The playlist could not be changed");
}

void deletePlaylist(Call& call) {
    int64_t id = 0;
    if (!playlistId(call, "id", id)) return;
    const int64_t user = call.user->dbId();
    UserData::Playlist p;
    if (!data().playlist(user, id, p)) return call.notFound("Playlist");
    // Only the owner may delete. A playlist the user can merely read answers 50.
    if (p.owner != user) return call.notAuthorised("deleting another user's playlist");
    if (!data().deletePlaylist(user, id)) call.answer.fail(0, "The playlist could not be deleted");
}

void star(Call& call) { setStars(call, true); }
void unstar(Call& call) { setStars(call, false); }
void getStarred(Call& call) { starredLists(call, "starred", false); }
void getStarred2(Call& call) { starredLists(call, "starred2", true); }

void setRating(Call& call) {
    std::string text;
    if (!call.require("id", text)) return;
    if (!call.has("rating")) return call.answer.fail(10, "Required parameter is missing: rating");
    // The fallback -1 lies outside 0..5, so a rating that integer() falls back on is refused.
    const int64_t rating = call.integer("rating", -1);
    if (rating < 0 || rating > 5) return call.answer.fail(0, "The rating must be 0 to 5");
    UserData::Kind kind;
    int64_t number = 0;
    // The range is checked before the target, so a bad rating answers 0 even for an unknown id.
    if (!markTarget(call, text, kind, number)) return;
    data().rate(call.user->dbId(), kind, number, rating);
}

void scrobble(Call& call) {
    const std::vector<std::string> ids = call.texts("id");
    if (ids.empty()) return call.answer.fail(10, "Required parameter is missing: id");
    const std::vector<std::string> times = call.texts("time");
    // Only the exact text "false" makes this a now-playing notice; an absent or other value
    // records a play.
    const bool submission = call.text("submission") != "false";
    std::vector<Library::Track> tracks;
    for (const std::string& text : ids) {
        const Id id = Id::parse(text);
        Library::Track track;
        // All ids are checked first, so one invisible id fails the call with nothing recorded.
        if (id.kind != Id::Kind::kTrack || !library().track(call.viewer, id.number, track)) return call.notFound("Song");
        tracks.push_back(std::move(track));
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Library::Track& track = tracks[i];
        if (!submission) {
            UserData::NowPlaying playing;
            playing.userId = call.user->dbId();
            playing.userName = call.user->name();
            playing.trackId = track.id;
            playing.since = now();
            playing.player = call.text("c");
            data().setNowPlaying(playing);
            continue;
        }
        int64_t when = now();
        // Times pair with ids by position. A missing, non-numeric or 16-digit-or-longer value
        // falls back to now.
        if (i < times.size() && !times[i].empty() && times[i].size() < 16 &&
            times[i].find_first_not_of("0123456789") == std::string::npos)
            when = std::stoll(times[i]) / 1000;
        data().played(call.user->dbId(), track.id, track.albumId, when);
        // The session's last played is set for each submitted track, so the last one in the call
        // remains.
        if (const std::shared_ptr<Session>& session = call.request.getSession())
            session->setAttribute(ShareHandler::kLastPlayedAttribute, track.hash);
    }
}

void getNowPlaying(Call& call) {
    Element& list = call.answer.root().child("nowPlaying");
    list.list("entry");
    const int64_t time = now();
    for (const UserData::NowPlaying& playing : data().nowPlaying()) {
        Library::Track track;
        // Entries whose track this viewer cannot see are left out, even though others may be
        // playing them.
        if (!library().track(call.viewer, playing.trackId, track)) continue;
        Element& e = list.item("entry");
        songElement(call, e, track);
        // Whole minutes, rounded down: 150 seconds gives 2.
        e.text("username", playing.userName).number("minutesAgo", (time - playing.since) / 60);
        e.number("playerId", 0);
        if (!playing.player.empty()) e.text("playerName", playing.player);
    }
}

}  // namespace subsonic
