#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sqlite3x {
class connection;
}

// The library's own tables in the "index" database, derived from the rows the indexer writes to
// [items]: tracks and folders with ids that stay when a file or folder is renamed or moved,
// artists and albums as entries of their own, their counts per share, and the search index.
//
//   [tracks]        one row per file of [items]; trackId is stable, itemId follows the file
//   [folders]       one row per folder of [items]; folderId is stable
//   [artists]       one row per artist name (case and accents aside)
//   [albums]        one row per album artist + album name (+ MusicBrainz release id)
//   [trackArtists]  every artist of a track (tags may name several)
//   [genres]        one row per genre name (case and accents aside)
//   [trackGenres]   every genre of a track (tags may name several)
//   [albumShares], [artistShares], [genreShares]  counts per share, so lists filtered by share
//                   rules stay cheap
//   [searchTracks], [searchFolders], [searchAlbums], [searchArtists]  FTS5 over names, folded
//                   (lower case, no accents); the rowid is the entry's id
namespace LibraryTables {

// The kinds of search rows; inside the derivation an entry is named by id * 4 + kind.
enum SearchKind : int64_t { kTrackRow = 0, kFolderRow = 1, kAlbumRow = 2, kArtistRow = 3 };

// Creates what is missing; keeps every row. Raises sqlite3x::database_error.
void create(sqlite3x::connection& connection);

// Brings the derived tables of one share in step with its [items] rows, on the caller's
// transaction. A file whose row vanished and a new row with the same size, time and tags (a
// renamed or moved file) keep one trackId; a new folder whose files (or sub-folders) all came
// from one vanished folder keeps that folder's id. Raises sqlite3x::database_error.
struct DeriveStats {
    int64_t changedTracks = 0;  // new or rewritten
    int64_t movedTracks = 0;    // matched to a vanished row
    int64_t removedTracks = 0;
    int64_t changedFolders = 0;
};
// `refresh`: the places of entries changed (moves), so folders and counts are redone even when no
// track changed.
DeriveStats derive(sqlite3x::connection& connection, int64_t shareId, const std::vector<std::string>& articles,
                   bool refresh = false);

// Records of [items] that moved keeping their itemIds: their tracks and folders take the new
// hashes and keep their ids; tracks are derived again (names and search rows follow the move).
void applyMoves(sqlite3x::connection& connection, int64_t shareId, const std::vector<int64_t>& itemIds);

// When `articles` differ from those the rows were sorted with, sorts artists and albums again.
// True when it did.
bool resortIfNeeded(sqlite3x::connection& connection, const std::vector<std::string>& articles);

// Files every track under its genres once, in homes whose tracks were derived before genres were
// entries. True when it did.
bool fileGenresIfNeeded(sqlite3x::connection& connection);

// Deletes the derived rows of a share (its [items] rows are gone or going).
void removeShare(sqlite3x::connection& connection, int64_t shareId);

// The shares that have [items] rows.
std::vector<int64_t> indexedShares(sqlite3x::connection& connection);
// The shares that have derived rows.
std::vector<int64_t> derivedShares(sqlite3x::connection& connection);

}  // namespace LibraryTables
