#pragma once
// The one user table shared by every protocol: filled once at start-up, then only read.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace tolvane::core {

struct User {
    std::string Username;
    std::string Password;
    std::string HomeDir;                   // the virtual directory that is this user's "/"
    std::vector<std::string> Permissions;  // read, write, list, download, upload; no write/upload when read-only
    std::string AuthorizedKeys;            // file of public keys for SSH logins; empty: none

    bool HasPermission(std::string_view permission) const;
    // Whether the user may change the tree (write, rename, delete, create directories).
    bool CanWrite() const { return HasPermission("write"); }
};

// An account with home "/" and the five permissions read, write, list, download, upload.
User DefaultUser(std::string username, std::string password);
// The account with the settings of its "user:NAME" section applied.
User ConfiguredUser(std::string username, std::string password, const UserConfig& settings);

class AuthManager {
public:
    AuthManager() = default;

    // Adds or replaces the accounts of the table; never removes one.
    void LoadFromConfig(const UserTable& users);
    // The same, applying each user's settings (users without any keep the defaults).
    void LoadFromConfig(const UserTable& users, const UserConfigTable& settings);

    // The account of that name, or nothing; for logins that prove themselves without a
    // password (SSH keys).
    std::shared_ptr<const User> Find(std::string_view username) const;

    // Whether any account has a file of public keys (SSH offers key logins only then).
    bool HasKeyLogins() const;

    // The account whose name and password match, or "invalid username or password". The
    // check of a clear-text password takes the same time whatever bytes differ, and an
    // unknown name costs about what a wrong password costs. A hashed password takes
    // milliseconds: network threads call this through net::RunBlocking.
    Result<std::shared_ptr<const User>> Authenticate(std::string_view username, std::string_view password) const;

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const User>> users_;
    // One of the configured hashes, checked against the password of an unknown name so that
    // the answer takes as long as for a known one.
    std::string decoyHash_;
};

// Compares two secrets in time that depends only on the length of `given`.
bool ConstantTimeEquals(std::string_view given, std::string_view expected);

// Whether a configured password is a crypt(3) hash this server checks: yescrypt ("$y$"),
// bcrypt ("$2b$") or SHA-512 ("$6$"). Any other text is a clear-text password.
bool IsPasswordHash(std::string_view stored);

// Whether `given` is the password that `stored` stands for: a hash is checked with crypt_r,
// anything else compared as clear text in constant time. Hash text that crypt_r cannot use
// matches nothing.
bool PasswordMatches(std::string_view given, std::string_view stored);

}  // namespace tolvane::core
