#include <gtest/gtest.h>

#include <string>

#include "sftp/authorized_keys.h"

using tolvane::sftp::AuthorizedKeys;

namespace {

// Public keys made with ssh-keygen for these tests.
const std::string kEd25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINhKhLtIZX6C0bVAv9vpdcuc7dvK33XwA3EMJ1rRnrb+";
const std::string kEcdsa = "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCy0fe8YJBG9pviQJUZ2UUdgDVW9LdhFE4fs/2msWh0Dvf2/tGDZT+uTCVNDf0qAAo9qAOj+4ByCV++ouTTEOmw=";
const std::string kEcdsa384 = "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBCe7VPqXLnsaSyNIl708hIUqdjAaGw+XnMLYi5rZmRpJr2dabkcDLVnMLCsVaOyHYRlKb8xTnkzoQZ0RK1PmY/gAZQMPEWx7dOonQavcjVhWBhvaPmbi1qawnHOR7d4GPg==";
const std::string kRsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQDf3zNcsgMdvGs3izG3gOD7A1Snl2U/PZ/G0BadhxHXpWUlr8GQPUq/OboXia2F57ntiXXse6INpj/Ah1sxECu1Lv0aRG13Ovx0V2i7i0UsAt1ije7ljiFt3kMAlk1KBEba9yFRMlT1TCj0og84kkxozX4GUn+IodYjgvHo27JLqyiJcWqrzNnuRY0ADH+0ZytbrZehTubXJi/Xg1xicqNpK9KSav7SgaN58Av2kgTbvllwwYVUNC8RWlB8j+BnzDOB8ynQo2Jfs9+khLimELRTAsPfv9/D8MuBcUYTmOXlPSLFwN+OGCbJcP21gEXj+0ABTJICzzn0TaWfjt11MlQHL3SkyaIMSegwumMYrpHZ0GOza5jUXmxLxRG1bmr98LJHgWLRDS21LPZAg8apwN7atoYQilCVoo3VqHromoNkIU/X76otnXv3WOF4n0rhM+qEmafA6IVNUtfnTJJe+fwHcJoHXkpt5vRGtWg91lmDyzQjaumOXUTbXnQ0YrHTqJ0=";

std::string keyOf(const std::string& line) {
    auto keys = AuthorizedKeys::Parse(line);
    EXPECT_EQ(keys.Keys().size(), 1u) << line;
    return keys.Keys().empty() ? std::string() : keys.Keys().front();
}

TEST(AuthorizedKeys, ReadsEveryAcceptedTypeAndSkipsTheRest) {
    std::string ed = kEd25519.substr(kEd25519.find(' ') + 1);
    std::string text = "# keys of ann\n"
                       "\n" +
                       kEd25519 + " ann@laptop\n" +      // line 3
                       "   " + kEcdsa + "\r\n" +         // line 4: indented, CRLF
                       "from=\"10.0.0.1\" " + kRsa + "\n" +  // line 5: options
                       "ssh-dss AAAAB3NzaC1kc3MAAACBAP\n" +     // line 6
                       "ssh-ed25519 AAAAnot-base64!!\n" +     // line 7
                       "ssh-rsa " + ed + "\n" +                 // line 8: ed25519 blob called RSA
                       "ssh-ed25519\n" +                        // line 9
                       kRsa + "\n" +                            // line 10
                       kEcdsa384;                                // line 11, no newline
    auto keys = AuthorizedKeys::Parse(text);
    EXPECT_EQ(keys.Keys().size(), 4u);
    EXPECT_EQ(keys.Skipped(), (std::vector<std::string>{
                                  "line 5: key options are not supported",
                                  "line 6: key type not accepted: ssh-dss",
                                  "line 7: damaged key",
                                  "line 8: damaged key",
                                  "line 9: no key after the type",
                              }));
    for (const auto& line : {kEd25519, kEcdsa, kRsa, kEcdsa384}) EXPECT_TRUE(keys.Contains(keyOf(line))) << line;
}

TEST(AuthorizedKeys, OtherKeysAreNotContained) {
    auto keys = AuthorizedKeys::Parse(kEd25519 + "\n" + kRsa + "\n");
    EXPECT_TRUE(keys.Contains(keyOf(kEd25519)));
    EXPECT_FALSE(keys.Contains(keyOf(kEcdsa)));
    EXPECT_FALSE(keys.Contains(""));
    std::string almost = keyOf(kRsa);
    almost.back() ^= 1;
    EXPECT_FALSE(keys.Contains(almost));
    EXPECT_TRUE(AuthorizedKeys::Parse("").Keys().empty());
}

TEST(AuthorizedKeys, MissingFileIsAnError) {
    auto keys = AuthorizedKeys::Load("/nonexistent/authorized_keys");
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().message, "open /nonexistent/authorized_keys: no such file or directory");
}

}  // namespace
