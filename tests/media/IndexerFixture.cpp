/*
 * Builds the indexer test fixture and its helpers on top of the test home. IndexerHome creates the
 * configuration, task runner and indexer singletons in that order and destroys them in reverse. It
 * registers itself as an indexer listener, so started and finished runs are counted under one
 * mutex that waitForRuns sleeps on. Tests add shares through it and read back a share's items rows
 * keyed by path. makeMediaTree lays down the files the tests index, and expectedHash recomputes an
 * item hash with OpenSSL MD5 so the stored hash column can be checked independently.
 */
#include "IndexerFixture.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <stdexcept>

#include "Mp3Fixture.h"
#include "config/ConfigManager.h"
#include "core/TaskRunner.h"
#include "db/DatabaseManager.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"

IndexerHome::IndexerHome() {
    ConfigManager::createInstance();
    TaskRunner::createInstance()->start();
    // The listener is registered before initialize and before any share exists, so no run can
    // start or finish without being counted.
    Indexer::createInstance()->addListener(this);
    ConfigManager::instance()->load();  // defaults; hands the indexer its mappings
    // A failed initialisation throws here, so no test body runs against an indexer that could not
    // prepare its tables.
    if (!Indexer::instance()->initialize()) throw std::runtime_error("indexer could not be initialised");
}

IndexerHome::~IndexerHome() {
    // Stopping comes first so a run still in progress ends while this listener is registered and
    // alive; only then are the singletons destroyed, in the reverse of their creation.
    Indexer::instance()->stop();
    Indexer::instance()->removeListener(this);
    Indexer::destroyInstance();
    TaskRunner::destroyInstance();
    ConfigManager::destroyInstance();
}

Share IndexerHome::addShare(const std::string& name, const std::string& path) {
    Share share;
    share.setName(name);
    share.setPath(path);
    if (!ShareManager::instance()->addShare(share)) throw std::runtime_error("share not added");
    return share;
}

Share IndexerHome::share(int64_t dbId) {
    Share share;
    // The lookup's result is ignored: for an unknown id the default-constructed Share is returned.
    ShareManager::instance()->findShareByDbId(dbId, &share);
    return share;
}

void IndexerHome::runStarted(const Event&) {
    std::lock_guard<std::mutex> lock(mutex_);
    // No notify is needed here, because waiters only wait on the finished count.
    ++started_;
}

void IndexerHome::runFinished(const Event&) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    // Wakes every waitForRuns caller so it rechecks the finished count.
    changed_.notify_all();
}

bool IndexerHome::waitForRuns(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The counts are cumulative over the home's life, so after one finished run, waitForRuns(2)
    // needs exactly one more. The predicate form rechecks after spurious wakeups and returns the
    // predicate at time-out.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ >= count; });
}

int IndexerHome::runsStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

std::map<std::string, std::map<std::string, std::string>> IndexerHome::rows(int64_t shareId) {
    std::map<std::string, std::map<std::string, std::string>> result;
    ScopedConnection connection("index", ConnectionMode::kShared);
    // SELECT * takes every column, including the metadata columns that initialize adds.
    sqlite3x::command select(*connection, "SELECT * FROM [items] WHERE shareId=" + toString(static_cast<long>(shareId)));
    sqlite3x::reader reader = select.executeReader();
    while (reader.read()) {
        std::map<std::string, std::string> row;
        for (int i = 0; i < reader.getColumnCount(); ++i)
            row[reader.getColumnName(i)] = reader.isNull(i) ? "<null>" : reader.getString(i);
        // The outer std::map orders paths byte-wise, so "/Album" sorts before "/Album/01
        // First.mp3" and "/Song.mp3" before "/empty".
        result[row["path"]] = row;
    }
    return result;
}

void makeMediaTree(const std::string& root) {
    namespace fs = boost::filesystem;
    fs::create_directories(root + "/Album");
    fs::create_directories(root + "/.hidden");
    fs::create_directories(root + "/empty");

    Mp3Tags first;
    first.title = "First";
    first.artist = "The Band";
    first.album = "Album";
    first.genre = "Rock";
    first.year = 1999;
    first.track = 1;
    // A 3000-byte embedded picture gives the first track a cover image.
    first.pictures = {{"image/jpeg", std::vector<char>(3000, '\x42')}};
    // The second argument is a frame count; 200 frames play about 5.2 seconds, stored as length 5.
    writeMp3(root + "/Album/01 First.mp3", 200, &first);
    Mp3Tags second;
    second.title = "It's Second";
    // The upper-case extension must still match the file pattern; the indexing test expects this
    // file in the index.
    writeMp3(root + "/Album/02 Second.MP3", 100, &second);
    writeFile(root + "/Album/cover.jpg", "not really a picture");
    writeFile(root + "/Album/notes.doc", "notes");
    // A link to the parent directory forms a cycle that the indexer has to record without walking
    // into it.
    fs::create_directory_symlink("..", root + "/Album/back");

    Mp3Tags hidden;
    hidden.title = "Hidden";
    writeMp3(root + "/.hidden/secret.mp3", 10, &hidden);
    // Both hidden entries are skipped unless indexer.includeHidden is set.
    writeMp3(root + "/.dot.mp3", 10);

    Mp3Tags cafe;
    cafe.title = "Caf\xC3\xA9";
    writeMp3(root + "/Caf\xC3\xA9.mp3", 40, &cafe);
    Mp3Tags upper;
    upper.title = "Upper";
    writeMp3(root + "/Song.mp3", 40, &upper);
    Mp3Tags lower;
    lower.title = "Lower";
    // Song.mp3 and song.mp3 differ only in case, so they share a hash but must stay two items;
    // their different sizes keep them apart.
    writeMp3(root + "/song.mp3", 50, &lower);
    writeMp3(root + "/plain.mp3", 60);
    // A FIFO with an .mp3 name matches the pattern but is not a regular file, so it must not be
    // indexed.
    if (::mkfifo((root + "/pipe.mp3").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

std::string expectedHash(std::string path) {
    // The search restarts from the beginning after each replacement, so every occurrence is
    // converted.
    for (size_t at; (at = path.find("\xC3\xA9")) != std::string::npos;) path.replace(at, 2, "\xE9");
    for (char& c : path) {
        // Only ASCII A-Z are lowered (+32); other bytes pass through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(path.data(), path.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, then low, so a 16-byte MD5 digest becomes 32 lower-case hex
        // characters.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}
