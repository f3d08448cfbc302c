#pragma once

#include <cstdint>
#include <vector>

#include "core/Event.h"
#include "media/IndexJob.h"

namespace sqlite3x {
class connection;
}

// Observer of the indexer. runStarted, runWritten and runFinished run on the indexer thread; jobQueued on the
// thread that queued the job, after the indexer's mutex was released.
class IndexerListener {
public:
    virtual ~IndexerListener() = default;
    virtual void runStarted(const Event&) {}
    virtual void jobQueued(const Event&, const IndexJob&) {}
    virtual void runFinished(const Event&) {}
    // A run has written the rows of share `shareId` and is about to commit its transaction on
    // `connection`: tables derived from the rows are brought in step here, so they commit (or roll
    // back) with them. Runs on the indexer thread; an exception is logged and the rows still commit.
    virtual void runWritten(const Event&, sqlite3x::connection&, int64_t /*shareId*/) {}
    // Just before runWritten: records that a watched share saw moved keep their itemIds under new
    // paths (and hashes). Same thread and transaction.
    virtual void itemsMoved(const Event&, sqlite3x::connection&, int64_t /*shareId*/, const std::vector<int64_t>& /*itemIds*/) {}
};
