#pragma once

#include "core/Event.h"
#include "media/IndexJob.h"

// Observer of the indexer. runStarted and runFinished run on the indexer thread; jobQueued on the
// thread that queued the job, after the indexer's mutex was released.
class IndexerListener {
public:
    virtual ~IndexerListener() = default;
    virtual void runStarted(const Event&) {}
    virtual void jobQueued(const Event&, const IndexJob&) {}
    virtual void runFinished(const Event&) {}
};
