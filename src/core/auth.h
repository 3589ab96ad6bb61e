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
    std::string HomeDir;
    std::vector<std::string> Permissions;

    bool HasPermission(std::string_view permission) const;
};

// An account with home "/" and the five permissions read, write, list, download, upload.
User DefaultUser(std::string username, std::string password);

class AuthManager {
public:
    AuthManager() = default;

    // Adds or replaces the accounts of the table; never removes one.
    void LoadFromConfig(const UserTable& users);

    // The account whose name and password match exactly, or "invalid username or password".
    // The password comparison takes the same time whatever bytes differ, and an unknown name
    // costs the same as a wrong password.
    Result<std::shared_ptr<const User>> Authenticate(std::string_view username, std::string_view password) const;

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const User>> users_;
};

// Compares two secrets in time that depends only on the length of `given`.
bool ConstantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace tolvane::core
