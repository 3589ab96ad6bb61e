#include "core/auth.h"

#include <algorithm>
#include <mutex>

namespace tolvane::core {

bool User::HasPermission(std::string_view permission) const {
    return std::ranges::find(Permissions, permission) != Permissions.end();
}

User DefaultUser(std::string username, std::string password) {
    return User{std::move(username), std::move(password), "/", {"read", "write", "list", "download", "upload"}};
}

void AuthManager::LoadFromConfig(const UserTable& users) {
    std::unique_lock lock(mu_);
    for (const auto& [name, password] : users) {
        users_[name] = std::make_shared<const User>(DefaultUser(name, password));
    }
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

Result<std::shared_ptr<const User>> AuthManager::Authenticate(std::string_view username,
                                                              std::string_view password) const {
    std::shared_lock lock(mu_);
    auto it = users_.find(std::string(username));
    // An unknown name is compared against an empty secret so that it costs what a wrong
    // password costs.
    bool match = ConstantTimeEquals(password, it == users_.end() ? std::string_view{} : it->second->Password);
    if (it == users_.end() || !match) return Fail(ErrorKind::permission_denied, "invalid username or password");
    return it->second;
}

}  // namespace tolvane::core
