#include <gtest/gtest.h>

#include "core/auth.h"

using namespace tolvane::core;

namespace {

TEST(AuthManager, MatchesNameAndPasswordExactly) {
    AuthManager auth;
    auth.LoadFromConfig({{"Alice", "Secret"}, {"bob", "hunter2"}, {"empty", ""}});
    const struct {
        const char* user;
        const char* password;
        bool ok;
    } cases[] = {
        {"Alice", "Secret", true},   {"alice", "Secret", false}, {"Alice", "secret", false},
        {"Alice", "Secre", false},   {"Alice", "Secret2", false}, {"bob", "hunter2", true},
        {"nobody", "", false},       {"empty", "", true},        {"empty", "x", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        auto user = auth.Authenticate(c.user, c.password);
        EXPECT_EQ(user.has_value(), c.ok) << c.user << "/" << c.password;
        if (!c.ok) {
            EXPECT_EQ(user.error().message, "invalid username or password");
        }
    }
}

TEST(AuthManager, AccountsCarryHomeAndPermissions) {
    AuthManager auth;
    auth.LoadFromConfig({{"a", "1"}, {"b", "2"}});
    for (auto [name, password] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
        auto user = auth.Authenticate(name, password);
        ASSERT_TRUE(user.has_value());
        EXPECT_EQ((*user)->Username, name);
        EXPECT_EQ((*user)->HomeDir, "/");
        EXPECT_EQ((*user)->Permissions, (std::vector<std::string>{"read", "write", "list", "download", "upload"}));
        EXPECT_TRUE((*user)->HasPermission("list"));
        EXPECT_FALSE((*user)->HasPermission("List"));
    }
}

TEST(AuthManager, ReloadReplacesAndKeeps) {
    AuthManager auth;
    auth.LoadFromConfig({{"a", "1"}, {"b", "2"}});
    auth.LoadFromConfig({{"a", "new"}});
    EXPECT_FALSE(auth.Authenticate("a", "1").has_value());
    EXPECT_TRUE(auth.Authenticate("a", "new").has_value());
    EXPECT_TRUE(auth.Authenticate("b", "2").has_value());
    auth.LoadFromConfig({});
    EXPECT_TRUE(auth.Authenticate("b", "2").has_value());
}

TEST(AuthManager, ConstantTimeEqualsAgreesWithEquality) {
    const char* samples[] = {"", "a", "ab", "abc", "abd", "abcd", "\0x"};
    for (const char* x : samples)
        for (const char* y : samples) EXPECT_EQ(ConstantTimeEquals(x, y), std::string_view(x) == std::string_view(y));
}

}  // namespace
