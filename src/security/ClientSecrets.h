#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Singleton.h"
#include "security/UserManagerListener.h"

class User;

// The secrets a user makes for apps: app passwords (one per device, usable where an app sends a
// password or a salted token of it) and API keys. Each is shown once when made and can be revoked.
// An app's token check needs the secret itself, so secrets are kept readable by the server, but
// only sealed (authenticated encryption) under a key in the home that only the server's user may
// read; the account password is never one of them. Rows live in the "server" database.
class ClientSecrets : public Singleton<ClientSecrets>, public UserManagerListener {
public:
    static constexpr const char* kKeyFile = "conf/client-secrets.key";
    enum class Kind { kAppPassword, kApiKey };

    struct Entry {
        int64_t id = 0;
        Kind kind = Kind::kAppPassword;
        std::string name;
        int64_t created = 0;
        int64_t lastUsed = 0;  // 0: never
    };

    ClientSecrets();
    ~ClientSecrets() override;

    // Makes a new secret for the user; its text (to show once) in `secret`. False when the key or
    // the database cannot be had.
    bool create(const User& user, Kind kind, const std::string& name, std::string& secret, Entry& entry);
    std::vector<Entry> list(const User& user);
    // False when the user has no such secret.
    bool revoke(const User& user, int64_t id);

    // Whether `password` is one of the user's app passwords.
    bool matchPassword(const User& user, const std::string& password);
    // Whether md5(app password + salt) is `token` for one of the user's app passwords.
    bool matchToken(const User& user, const std::string& token, const std::string& salt);
    // The dbId of the user an API key belongs to; 0 when it belongs to none.
    int64_t findApiKey(const std::string& key);

    // Changes with every secret made or revoked and every change of an account, so that a cache of
    // checks made before knows it is stale.
    uint64_t generation() const { return generation_.load(); }

    void userUpdated(const Event&, const User& user) override;
    void userRemoved(const Event&, const User& user) override;

private:
    struct Secret {
        Entry entry;
        std::string plain;
    };
    // The user's secrets of a kind, read and opened once (under mutex_).
    std::vector<Secret>& secretsOf(int64_t userId);
    bool loadKey();
    void touch(int64_t userId, Secret& secret);

    std::mutex mutex_;
    std::string key_;  // 32 bytes once loaded
    std::map<int64_t, std::vector<Secret>> cache_;
    std::atomic<uint64_t> generation_{1};
};
