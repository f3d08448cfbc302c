#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "media/IndexerListener.h"
#include "media/Share.h"
#include "support/TestHome.h"

// A media home with a loaded configuration, a started task runner and an indexer (not started),
// torn down in reverse order.
class IndexerHome : public TestHome, public IndexerListener {
public:
    IndexerHome();
    ~IndexerHome() override;

    // Adds a share of `path` (which the indexer queues at once).
    Share addShare(const std::string& name, const std::string& path);
    Share share(int64_t dbId);

    void runStarted(const Event&) override;
    void runFinished(const Event&) override;
    // Waits (at most 30 seconds) until `count` runs have finished in all; false on time-out.
    bool waitForRuns(int count);
    int runsStarted();

    // Every items row of the share by path: column name to text (NULL as "<null>").
    std::map<std::string, std::map<std::string, std::string>> rows(int64_t shareId);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;   // guarded by mutex_
    int finished_ = 0;  // guarded by mutex_
};

// A tree of real MP3 files under `root`, returning the paths it made, relative to root:
//   Album/01 First.mp3      fully tagged, with a cover picture
//   Album/02 Second.MP3     title only
//   Album/cover.jpg         matches the default pattern, no metadata
//   Album/notes.doc         does not match
//   Album/back -> ..        a link to an ancestor
//   .hidden/secret.mp3, .dot.mp3   hidden
//   Caf\xC3\xA9.mp3, Song.mp3, song.mp3, plain.mp3 (untagged)
//   empty/
//   pipe.mp3                a FIFO
void makeMediaTree(const std::string& root);

// The item hash worked out without the production helpers: ASCII letters lowered, the one non-ASCII
// letter of the test trees (UTF-8 "\xC3\xA9") as its ISO-8859-1 byte, then MD5 through OpenSSL.
std::string expectedHash(std::string path);
