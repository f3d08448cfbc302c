-- Initialisation of the "server" database, run at every start of the server.
-- Statements are separated by empty lines; a block that starts with "--" is a comment.
-- Every statement must succeed on a database that already has its tables.

-- Users, groups and shares keep their row ids in their XML files and other tables refer to them,
-- so AUTOINCREMENT makes sure the id of a deleted row is never handed to a new one.

CREATE TABLE IF NOT EXISTS [users] (
    userId INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT
)

CREATE TABLE IF NOT EXISTS [groups] (
    groupId INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT
)

CREATE TABLE IF NOT EXISTS [shares] (
    shareId INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT
)

CREATE TABLE IF NOT EXISTS [sessions] (
    sessionId INTEGER PRIMARY KEY,
    guid TEXT
)

-- Sessions live only as long as the server that made them; rows left by a server that died
-- belong to no session any more.

DELETE FROM [sessions]

-- One row per user and day (UTC) of transfers.

CREATE TABLE IF NOT EXISTS [downloads] (
    downloadId INTEGER PRIMARY KEY,
    userId INTEGER NOT NULL,
    files INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0,
    timeStamp INTEGER NOT NULL
)

CREATE INDEX IF NOT EXISTS [downloads_userId] ON [downloads] (userId)

-- What users make for their apps: app passwords and API keys, sealed under the key in
-- conf/client-secrets.key; lookup is the SHA-256 of an API key, so a key finds its row.

CREATE TABLE IF NOT EXISTS [clientSecrets] (
    secretId INTEGER PRIMARY KEY AUTOINCREMENT,
    userId INTEGER NOT NULL,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    sealed BLOB NOT NULL,
    lookup TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    lastUsed INTEGER NOT NULL DEFAULT 0
)

CREATE INDEX IF NOT EXISTS [clientSecrets_userId] ON [clientSecrets] (userId)

CREATE INDEX IF NOT EXISTS [clientSecrets_lookup] ON [clientSecrets] (lookup)

-- What users keep about the music, by user dbId and the library's stable ids (track, album,
-- artist ids of the "index" database): playlists, stars and ratings, play counts.

CREATE TABLE IF NOT EXISTS [playlists] (
    playlistId INTEGER PRIMARY KEY AUTOINCREMENT,
    userId INTEGER NOT NULL,
    name TEXT NOT NULL,
    comment TEXT NOT NULL DEFAULT '',
    public INTEGER NOT NULL DEFAULT 0,
    created INTEGER NOT NULL,
    changed INTEGER NOT NULL
)

CREATE INDEX IF NOT EXISTS [playlists_userId] ON [playlists] (userId)

CREATE TABLE IF NOT EXISTS [playlistTracks] (
    playlistId INTEGER NOT NULL,
    position INTEGER NOT NULL,
    trackId INTEGER NOT NULL,
    PRIMARY KEY (playlistId, position)
) WITHOUT ROWID

CREATE TABLE IF NOT EXISTS [marks] (
    userId INTEGER NOT NULL,
    kind TEXT NOT NULL,
    itemId INTEGER NOT NULL,
    starred INTEGER NOT NULL DEFAULT 0,
    rating INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (userId, kind, itemId)
) WITHOUT ROWID

CREATE TABLE IF NOT EXISTS [plays] (
    userId INTEGER NOT NULL,
    trackId INTEGER NOT NULL,
    albumId INTEGER NOT NULL DEFAULT 0,
    count INTEGER NOT NULL DEFAULT 0,
    lastPlayed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (userId, trackId)
) WITHOUT ROWID

CREATE INDEX IF NOT EXISTS [plays_lastPlayed] ON [plays] (userId, lastPlayed)
