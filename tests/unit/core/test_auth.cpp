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

// Hashes of "s3cret" as mkpasswd (yescrypt, bcrypt) and openssl passwd -6 make them.
constexpr const char* kYescrypt = "$y$j9T$Fd9i4R3I8eIiT8PhSQK8c/$deEnYxvKOHil2paptiKVM1gR4T5Rr7CLKLd4gbyUBy8";
constexpr const char* kBcrypt = "$2b$05$EqfitypG3eLXjOSx929LB.YUPuWOZNHMRCTrLov6i44LFMEpRy6Iq";
constexpr const char* kSha512 =
    "$6$ecUk5IH5KkXwEtbj$zntuv5rXw1SSZ6sq6ckIxO6Nfksz/P50uJc8Yf9ZM9HYnEbaIEXAsEG4aWU0YeVWpTMda9UL46EXDQc.aTaxx/";
// Formats outside the accepted three: their text is a clear-text password.
constexpr const char* kMd5 = "$1$UiAu3Yuv$tvKoseJkLMqqnEOBdGe6B/";
constexpr const char* kBcryptA = "$2a$05$OHX2XeEWNst/Vf.mgkd0deIRGYtFjpmL8m5xnxhUCAQOXJuwfkVwi";

TEST(PasswordMatches, HashFormatsAcceptedAndRefused) {
    const std::string yescrypt = kYescrypt, sha512 = kSha512;
    const struct {
        std::string stored;
        std::string given;
        bool ok;
    } cases[] = {
        {kYescrypt, "s3cret", true},
        {kBcrypt, "s3cret", true},
        {kSha512, "s3cret", true},
        {kYescrypt, "S3cret", false},
        {kBcrypt, "s3cre", false},
        {kSha512, "s3cret ", false},
        {kYescrypt, "", false},
        // The hash text itself is not the password.
        {kYescrypt, kYescrypt, false},
        {kSha512, kSha512, false},
        // A NUL would cut the password short for crypt_r.
        {kYescrypt, std::string("s3cret\0tail", 11), false},
        // A pass phrase far beyond what crypt_r takes is refused, not hashed.
        {kSha512, std::string(100000, 'p'), false},
        // Damaged hash text never matches, not even its own text or an empty password.
        {yescrypt.substr(0, yescrypt.size() - 1), "s3cret", false},
        {yescrypt.substr(0, 10), "s3cret", false},
        {sha512.substr(0, 20) + "!" + sha512.substr(21), "s3cret", false},
        {"$y$", "", false},
        {"$y$", "$y$", false},
        {"$6$", "", false},
        {"$2b$", "$2b$", false},
        {"$2b$99$EqfitypG3eLXjOSx929LB.YUPuWOZNHMRCTrLov6i44LFMEpRy6Iq", "s3cret", false},
        {"$y$garbage", "$y$garbage", false},
        // Other crypt formats and look-alikes are clear-text passwords, compared as such.
        {kMd5, "s3cret", false},
        {kMd5, kMd5, true},
        {kBcryptA, kBcryptA, true},
        {"$y", "$y", true},
        {"y$j9T$", "y$j9T$", true},
        {"plain", "plain", true},
    };
    for (const auto& c : cases) EXPECT_EQ(PasswordMatches(c.given, c.stored), c.ok) << c.stored << " / " << c.given;
}

TEST(AuthManager, HashedAndClearAccountsSideBySide) {
    AuthManager auth;
    auth.LoadFromConfig({{"hashed", kYescrypt}, {"clear", "s3cret"}, {"bcrypt", kBcrypt}});
    EXPECT_TRUE(auth.Authenticate("hashed", "s3cret").has_value());
    EXPECT_TRUE(auth.Authenticate("clear", "s3cret").has_value());
    EXPECT_TRUE(auth.Authenticate("bcrypt", "s3cret").has_value());
    EXPECT_FALSE(auth.Authenticate("hashed", kYescrypt).has_value());
    EXPECT_FALSE(auth.Authenticate("clear", kYescrypt).has_value());
    auto unknown = auth.Authenticate("nobody", "s3cret");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "invalid username or password");
}

TEST(AuthManager, UserSettingsShapeTheAccount) {
    AuthManager auth;
    UserConfig reader;
    reader.Home = "/shared";
    reader.ReadOnly = true;
    reader.AuthorizedKeys = "keys/reader.pub";
    auth.LoadFromConfig({{"reader", "r"}, {"writer", "w"}}, {{"reader", reader}});
    auto r = auth.Find("reader");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->HomeDir, "/shared");
    EXPECT_EQ(r->AuthorizedKeys, "keys/reader.pub");
    EXPECT_FALSE(r->CanWrite());
    EXPECT_FALSE(r->HasPermission("upload"));
    EXPECT_TRUE(r->HasPermission("list"));
    EXPECT_TRUE(r->HasPermission("download"));
    auto w = auth.Find("writer");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->HomeDir, "/");
    EXPECT_TRUE(w->CanWrite());
    EXPECT_EQ(w->Permissions, (std::vector<std::string>{"read", "write", "list", "download", "upload"}));
    EXPECT_EQ(auth.Find("Reader"), nullptr);
}

}  // namespace
