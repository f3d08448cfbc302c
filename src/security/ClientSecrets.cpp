/*
 * Stores each user's app passwords and API keys as rows of clientSecrets, sealed under a 32-byte
 * key file that loadKey creates on first use and never replaces. secretsOf reads and opens a
 * user's rows once into cache_, and the match methods scan that cache under mutex_. create, revoke
 * and userRemoved erase that user's cache entry and bump generation_. API keys also carry a
 * SHA-256 lookup digest, so findApiKey can find the owning user from the key alone before checking
 * it against the opened secret.
 */
#include "security/ClientSecrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/DatabaseNames.h"
#include "core/Clock.h"
#include "core/Crypto.h"
#include "core/LogManager.h"
#include "db/DatabaseManager.h"
#include "security/User.h"
#include "security/UserManager.h"

namespace {
constexpr const char* kCategory = "ClientSecrets";
constexpr size_t kKeyBytes = 32;
// lastUsed is written back at most this often per secret: a phone asks many times a minute.
constexpr int64_t kTouchSeconds = 600;

const char* kindText(ClientSecrets::Kind kind) {
    return kind == ClientSecrets::Kind::kApiKey ? "apiKey" : "appPassword";
}

// App passwords are typed on phones: lowercase letters and digits without the look-alikes, in
// four groups of four (about 80 bits). API keys are pasted: 40 hex digits (160 bits).
bool makeSecret(ClientSecrets::Kind kind, std::string& secret) {
    // An API key uses all twenty bytes, two hex digits each, for 40 characters. An app password
    // uses the first 16 bytes, each mapped to one of 31 signs, with a dash before bytes 4, 8 and
    // 12, giving 19 characters in the form xxxx-xxxx-xxxx-xxxx.
    unsigned char bytes[20];
    if (!randomBytes(bytes, sizeof bytes)) return false;
    secret.clear();
    if (kind == ClientSecrets::Kind::kApiKey) {
        static const char kHex[] = "0123456789abcdef";
        for (unsigned char b : bytes) {
            secret += kHex[b >> 4];
            secret += kHex[b & 0x0F];
        }
        return true;
    }
    static const char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";  // 31 signs
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 4 == 0) secret += '-';
        secret += kAlphabet[bytes[i] % 31];
    }
    return true;
}

// Every byte is compared regardless of earlier results, so the time depends only on the length,
// not on where the first mismatch is; unequal lengths return at once.
bool equalInTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
}  // namespace

// Registering as a listener routes account updates and removals to userUpdated and userRemoved;
// the destructor unregisters.
ClientSecrets::ClientSecrets() {
    if (UserManager* users = UserManager::instance()) users->addListener(this);
}

ClientSecrets::~ClientSecrets() {
    if (UserManager* users = UserManager::instance()) users->removeListener(this);
}

bool ClientSecrets::loadKey() {
    if (key_.size() == kKeyBytes) return true;
    int fd = ::open(kKeyFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        unsigned char bytes[kKeyBytes];
        if (!randomBytes(bytes, sizeof bytes)) return false;
        // O_EXCL fails if another process made the file meanwhile; in either case the file is then
        // reopened for reading, so both processes read the same key.
        const int created = ::open(kKeyFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (created >= 0) {
            const bool written = ::write(created, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
            ::fsync(created);
            ::close(created);
            if (!written) {
                ::unlink(kKeyFile);
                LOG_WARNING(kCategory, "Could not write the key of app passwords to %s", kKeyFile);
                return false;
            }
        }
        fd = ::open(kKeyFile, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        LOG_WARNING(kCategory, "Could not open the key of app passwords %s", kKeyFile);
        return false;
    }
    struct stat info;
    // Whoever else could read the key could read every app password.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
    // One byte more than the key is requested, so a file longer than 32 bytes returns a count
    // above 32 and is refused like a short one.
    char bytes[kKeyBytes + 1];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    if (got != static_cast<ssize_t>(kKeyBytes)) {
        // Never replaced: the secrets sealed under it would be lost.
        LOG_WARNING(kCategory, "The key of app passwords %s is not %d bytes long", kKeyFile, static_cast<int>(kKeyBytes));
        return false;
    }
    key_.assign(bytes, kKeyBytes);
    return true;
}

std::vector<ClientSecrets::Secret>& ClientSecrets::secretsOf(int64_t userId) {
    auto found = cache_.find(userId);
    if (found != cache_.end()) return found->second;
    // The entry is made before loading, so a missing key or database leaves an empty list cached
    // for this user until create, revoke or userRemoved erases it.
    std::vector<Secret>& secrets = cache_[userId];
    if (!loadKey()) return secrets;
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kShared);
    if (!connection) return secrets;
    try {
        sqlite3x::command query(*connection,
                                "SELECT secretId, kind, name, sealed, created, lastUsed FROM [clientSecrets] "
                                "WHERE userId=?1 ORDER BY secretId");
        query.bind(1, static_cast<long long>(userId));
        sqlite3x::reader reader = query.executeReader();
        while (reader.read()) {
            Secret secret;
            secret.entry.id = reader.getInt64(0);
            secret.entry.kind = reader.getString(1) == "apiKey" ? Kind::kApiKey : Kind::kAppPassword;
            secret.entry.name = reader.getString(2);
            secret.entry.created = reader.getInt64(4);
            secret.entry.lastUsed = reader.getInt64(5);
            const std::vector<unsigned char> sealed = reader.getBlob(3);
            // A row whose seal does not open under the current key is skipped rather than failing
            // the whole list.
            if (!openSealed(key_, std::string(sealed.begin(), sealed.end()), secret.plain)) continue;
            secrets.push_back(std::move(secret));
        }
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not read app passwords [%s]", e.what());
        cache_.erase(userId);
        return cache_[userId];
    }
    return secrets;
}

bool ClientSecrets::create(const User& user, Kind kind, const std::string& name, std::string& secret, Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loadKey() || !makeSecret(kind, secret)) return false;
    const std::string sealed = sealBytes(key_, secret);
    if (sealed.empty()) return false;
    entry = Entry();
    entry.kind = kind;
    entry.name = name;
    entry.created = now();
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return false;
    try {
        sqlite3x::command insert(*connection,
                                 "INSERT INTO [clientSecrets] (userId, kind, name, sealed, lookup, created, lastUsed) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)");
        insert.bind(1, static_cast<long long>(user.dbId())).bind(2, kindText(kind)).bind(3, name);
        insert.bindBlob(4, sealed.data(), sealed.size());
        // Only API keys get a lookup digest, because findApiKey searches by key without knowing
        // the user; app passwords are always checked for a known user and store an empty lookup.
        insert.bind(5, kind == Kind::kApiKey ? sha256Hex(secret) : std::string());
        insert.bind(6, static_cast<long long>(entry.created));
        insert.executeNonQuery();
        entry.id = connection->getInsertId();
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not store an app password [%s]", e.what());
        return false;
    }
    // The cache is dropped rather than appended to, so the next secretsOf rereads every row,
    // including the new one.
    cache_.erase(user.dbId());
    ++generation_;
    return true;
}

std::vector<ClientSecrets::Entry> ClientSecrets::list(const User& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> entries;
    for (const Secret& secret : secretsOf(user.dbId())) entries.push_back(secret.entry);
    return entries;
}

bool ClientSecrets::revoke(const User& user, int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stale before the row goes, so no check in between can pass on a cached answer.
    ++generation_;
    cache_.erase(user.dbId());
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return false;
    try {
        sqlite3x::command remove(*connection, "DELETE FROM [clientSecrets] WHERE secretId=?1 AND userId=?2");
        remove.bind(1, static_cast<long long>(id)).bind(2, static_cast<long long>(user.dbId()));
        remove.executeNonQuery();
        // An id that belongs to a different user matches no row, so nothing is deleted and the
        // result is false.
        return connection->getChanges() > 0;
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not revoke an app password [%s]", e.what());
        return false;
    }
}

void ClientSecrets::touch(int64_t userId, Secret& secret) {
    const int64_t time = now();
    // Example: with lastUsed 1000 and now 1300 the difference is 300, below 600, so nothing is
    // written; at 1600 it reaches 600 and the row is updated. The in-memory time is set before the
    // write, so a failed write is not retried until 600 seconds later.
    if (time - secret.entry.lastUsed < kTouchSeconds) return;
    secret.entry.lastUsed = time;
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return;
    try {
        sqlite3x::command update(*connection, "UPDATE [clientSecrets] SET lastUsed=?1 WHERE secretId=?2 AND userId=?3");
        update.bind(1, static_cast<long long>(time)).bind(2, static_cast<long long>(secret.entry.id));
        update.bind(3, static_cast<long long>(userId)).executeNonQuery();
    } catch (const std::exception&) {
        // Only the list's "last used" is late.
    }
}

bool ClientSecrets::matchPassword(const User& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Secret& secret : secretsOf(user.dbId())) {
        if (secret.entry.kind == Kind::kAppPassword && equalInTime(secret.plain, password)) {
            touch(user.dbId(), secret);
            return true;
        }
    }
    return false;
}

bool ClientSecrets::matchToken(const User& user, const std::string& token, const std::string& salt) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Secret& secret : secretsOf(user.dbId())) {
        // Each app password is hashed with this salt in turn; API keys are never accepted here.
        if (secret.entry.kind == Kind::kAppPassword && equalInTime(md5Hex(secret.plain + salt), token)) {
            touch(user.dbId(), secret);
            return true;
        }
    }
    return false;
}

int64_t ClientSecrets::findApiKey(const std::string& key) {
    if (key.empty()) return 0;
    int64_t userId = 0;
    {
        ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kShared);
        if (!connection) return 0;
        try {
            sqlite3x::command query(*connection,
                                    "SELECT userId FROM [clientSecrets] WHERE lookup=?1 AND kind='apiKey' LIMIT 1");
            query.bind(1, sha256Hex(key));
            sqlite3x::reader reader = query.executeReader();
            if (reader.read()) userId = reader.getInt64(0);
        } catch (const std::exception&) {
            return 0;
        }
    }
    if (userId == 0) return 0;
    // The digest found the row; the sealed secret must agree.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Secret& secret : secretsOf(userId)) {
        if (secret.entry.kind == Kind::kApiKey && equalInTime(secret.plain, key)) {
            touch(userId, secret);
            return userId;
        }
    }
    return 0;
}

// Only bumps generation_ and keeps the cache, since stored secrets do not depend on account
// fields; generation_ is atomic, so no lock is taken.
void ClientSecrets::userUpdated(const Event&, const User&) { ++generation_; }

void ClientSecrets::userRemoved(const Event&, const User& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    // The removed user's rows are deleted so they do not outlive the account; a failed delete is
    // only logged.
    cache_.erase(user.dbId());
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return;
    try {
        sqlite3x::command remove(*connection, "DELETE FROM [clientSecrets] WHERE userId=?1");
        remove.bind(1, static_cast<long long>(user.dbId())).executeNonQuery();
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not remove the app passwords of a user [%s]", e.what());
    }
}
