#include "core/auth.h"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace tolvane::core {

bool User::HasPermission(std::string_view permission) const {
    return std::ranges::find(Permissions, permission) != Permissions.end();
}

User DefaultUser(std::string username, std::string password) {
    return User{std::move(username), std::move(password), "/", {"read", "write", "list", "download", "upload"}, {}};
}

User ConfiguredUser(std::string username, std::string password, const UserConfig& settings) {
    User user = DefaultUser(std::move(username), std::move(password));
    user.HomeDir = settings.Home.empty() ? "/" : settings.Home;
    if (settings.ReadOnly) user.Permissions = {"read", "list", "download"};
    user.AuthorizedKeys = settings.AuthorizedKeys;
    return user;
}

void AuthManager::LoadFromConfig(const UserTable& users) { LoadFromConfig(users, {}); }

void AuthManager::LoadFromConfig(const UserTable& users, const UserConfigTable& settings) {
    std::unique_lock lock(mu_);
    for (const auto& [name, password] : users) {
        auto own = std::ranges::find(settings, name, &UserConfigTable::value_type::first);
        users_[name] = std::make_shared<const User>(own == settings.end() ? DefaultUser(name, password)
                                                                          : ConfiguredUser(name, password, own->second));
        if (decoyHash_.empty() && IsPasswordHash(password)) decoyHash_ = password;
    }
}

bool AuthManager::HasKeyLogins() const {
    std::shared_lock lock(mu_);
    return std::ranges::any_of(users_, [](const auto& entry) { return !entry.second->AuthorizedKeys.empty(); });
}

std::shared_ptr<const User> AuthManager::Find(std::string_view username) const {
    std::shared_lock lock(mu_);
    auto it = users_.find(std::string(username));
    return it == users_.end() ? nullptr : it->second;
}

bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
    // SECURITY: every byte of `given` is looked at whatever differs, so the time taken tells
    // nothing about how much of a guess was right.
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        unsigned char other = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff = diff | (static_cast<unsigned char>(given[i]) ^ other);
    }
    return diff == 0;
}

namespace {

// Prefixes of the crypt(3) formats accepted as hashes.
constexpr std::array<std::string_view, 3> kHashPrefixes = {"$y$", "$2b$", "$6$"};

bool hashMatches(std::string_view given, std::string_view stored) {
    // crypt_r takes C strings: a NUL inside either would cut it short and let a prefix match.
    // (libxcrypt itself refuses pass phrases of 512 bytes or more, which bounds the cost.)
    if (given.find('\0') != std::string_view::npos || stored.find('\0') != std::string_view::npos) return false;
    auto data = std::make_unique<crypt_data>();  // about 32 KiB: too big for a network thread's stack
    std::string key(given), setting(stored);
    const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
    // A failed hash is nothing or a short token starting with "*"; neither equals a stored
    // "$..." text, but both are refused outright.
    if (out == nullptr || out[0] != '$') return false;
    bool match = ConstantTimeEquals(out, stored);
    explicit_bzero(data.get(), sizeof(crypt_data));
    explicit_bzero(key.data(), key.size());
    return match;
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
    return std::ranges::any_of(kHashPrefixes, [&](std::string_view prefix) { return stored.starts_with(prefix); });
}

bool PasswordMatches(std::string_view given, std::string_view stored) {
    return IsPasswordHash(stored) ? hashMatches(given, stored) : ConstantTimeEquals(given, stored);
}

Result<std::shared_ptr<const User>> AuthManager::Authenticate(std::string_view username,
                                                              std::string_view password) const {
    std::shared_lock lock(mu_);
    auto it = users_.find(std::string(username));
    if (it == users_.end()) {
        // An unknown name is checked against a configured hash (or an empty secret when no
        // password is hashed) so that it costs what a wrong password costs.
        (void)PasswordMatches(password, decoyHash_);  // the answer is "no" whatever this says
        return Fail(ErrorKind::permission_denied, "invalid username or password");
    }
    if (!PasswordMatches(password, it->second->Password))
        return Fail(ErrorKind::permission_denied, "invalid username or password");
    return it->second;
}

}  // namespace tolvane::core
