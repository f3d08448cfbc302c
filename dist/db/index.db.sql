-- Initialisation of the "index" database, run at every start of the server.
-- Statements are separated by empty lines; a block that starts with "--" is a comment.
-- Every statement must succeed on a database that already has its tables.

-- One row per indexed file or folder of a share. The indexer adds a text column for each
-- metadata field it reads (title, artist and so on).

CREATE TABLE IF NOT EXISTS [items] (
    itemId INTEGER PRIMARY KEY,
    shareId INTEGER NOT NULL,
    parentItemId INTEGER NOT NULL DEFAULT 0,
    name TEXT,
    hash TEXT,
    path TEXT COLLATE NOCASE,
    directory INTEGER NOT NULL DEFAULT 0,
    directories INTEGER NOT NULL DEFAULT 0,
    files INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0,
    lastWriteTime INTEGER NOT NULL DEFAULT 0
)

-- Serves the indexer's record lookup by share and path, and everything by share alone (listing,
-- totals, deleting a share's rows).

CREATE INDEX IF NOT EXISTS [items_shareId_path] ON [items] (shareId, path)

-- Serves the stream links, which name an item by its hash.

CREATE INDEX IF NOT EXISTS [items_hash] ON [items] (hash)
