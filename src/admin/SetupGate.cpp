/*
 * Holds the first-start set-up state behind one mutex. begin opens it only while UserManager has
 * neither users nor groups, and draws a 12-character code, which it logs, and a 32-character form
 * token from randomBytes. isOpen checks the accounts again on every call and closes for good once
 * a user or group exists. check lets loopback addresses through and otherwise compares the given
 * code, counting wrong ones up to a lock. close drops the code; token() returns nothing once the
 * gate is closed.
 */
#include "admin/SetupGate.h"

#include <cctype>

#include "core/LogManager.h"
#include "core/Utilities.h"
#include "security/UserManager.h"

namespace {

constexpr const char* kCategory = "Setup";
constexpr int kMaxFailures = 20;
// No 0/O, 1/I: read off a console and typed on another machine.
constexpr const char kCodeAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Returns an empty text when more than 64 characters are asked for or randomBytes fails; begin
// then keeps set-up closed. Grouping adds '-' before every fourth character, so 12 characters
// become the 14-character form XXXX-XXXX-XXXX.
std::string randomText(size_t length, bool grouped) {
    std::string out;
    unsigned char bytes[64];
    if (length > sizeof bytes || !randomBytes(bytes, length)) return out;
    for (size_t i = 0; i < length; ++i) {
        if (grouped && i && i % 4 == 0) out += '-';
        // The 256 byte values are 8 × 32, so the remainder by 32 picks each of the 32 characters
        // equally often.
        out += kCodeAlphabet[bytes[i] % 32];
    }
    return out;
}

// Upper case without separators, so "abcd efgh-jkmn" is the code ABCD-EFGH-JKMN.
std::string normalize(const std::string& code) {
    std::string out;
    for (const char c : code) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Every byte is compared even after a difference is found; only a length mismatch returns early.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Without a UserManager this is false, so set-up stays closed.
bool noAccounts() {
    UserManager* users = UserManager::instance();
    return users && users->getUsers().empty() && users->getGroups().empty();
}

}  // namespace

SetupGate& SetupGate::instance() {
    static SetupGate gate;
    return gate;
}

std::string SetupGate::begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = noAccounts();
    if (!open_) return {};
    code_ = randomText(12, true);
    token_ = randomText(32, false);
    failures_ = 0;
    if (code_.empty() || token_.empty()) {
        open_ = false;
        LOG_WARNING(kCategory, "No account exists, and set-up cannot start without random numbers");
        return {};
    }
    LOG_INFO(kCategory, "No account exists yet: open the site from this machine to create the administrator, "
                        "or from another machine with the set-up code %s", code_.c_str());
    return code_;
}

bool SetupGate::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ && !noAccounts()) open_ = false;
    return open_;
}

void SetupGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    code_.clear();
}

std::string SetupGate::token() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ ? token_ : std::string();
}

SetupGate::Access SetupGate::check(const std::string& address, const std::string& code) {
    if (isLoopback(address)) return Access::kAllowed;
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is checked before the code, so after 20 wrong codes even the right one is refused.
    // Loopback was let through above, before the lock was taken.
    if (failures_ >= kMaxFailures) return Access::kLocked;
    const std::string given = normalize(code);
    // A code that is empty, or made only of separators, asks for a code and is not counted as
    // wrong.
    if (given.empty()) return Access::kCodeNeeded;
    // The stored code is normalized too, which removes its dashes before the comparison.
    if (sameText(given, normalize(code_))) return Access::kAllowed;
    // The 20th wrong code logs the lock message instead of the address.
    if (++failures_ >= kMaxFailures)
        LOG_WARNING(kCategory, "Too many wrong set-up codes; set-up is open to this machine only until the next start");
    else
        LOG_WARNING(kCategory, "Wrong set-up code from %s", address.c_str());
    return Access::kWrongCode;
}

bool SetupGate::isLoopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

void SetupGate::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    code_.clear();
    token_.clear();
    failures_ = 0;
}
