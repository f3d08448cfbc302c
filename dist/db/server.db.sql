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
