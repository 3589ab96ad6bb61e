/*
 * Feeds short INI texts to IniFile::Parse and checks what Get and Entries give back, or which
 * error message a malformed line produces. A table of cases fixes the reading rules for quotes,
 * comments, continuations and %(name)s references. Parse returns either a file or an error, so the
 * tests check has_value() before they use either side. The tests share no state.
 */
#include <gtest/gtest.h>

#include "core/ini.h"

using tolvane::core::IniFile;

namespace {

struct ValueCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the key must be missing
};

TEST(IniReader, ReadsValuesByTheFileRules) {
    // Rows that differ little mark where a rule ends. An unquoted pa#ss is cut to pa, while
    // backquotes keep the hash, and so does a continuation line that begins with one. References
    // resolve through other references: with a=1 and b=%(a)s2, k=%(b)s3 becomes 123. A key that
    // refers to itself takes the DEFAULT value, so k=%(k)s! with k=d there gives d!.
    const ValueCase cases[] = {
        {"plain", "[s]\nk = v\n", "s", "k", "v"},
        {"colon delimiter", "[s]\nk: v\n", "s", "k", "v"},
        {"bom skipped", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
        {"indented lines", "  [s]\n   k = v  \n", "s", "k", "v"},
        {"crlf line ends", "[s]\r\nk = v\r\n", "s", "k", "v"},
        {"comment lines", "# c\n; c\n[s]\n#k=x\nk=v\n", "s", "k", "v"},
        {"default section", "k = v\n[s]\n", "DEFAULT", "k", "v"},
        {"section name exact", "[ s ]\nk=v\n", " s ", "k", "v"},
        {"section names case-sensitive", "[S]\nk=v\n", "s", "k", nullptr},
        {"comment after section", "[s] ; c\nk=v\n", "s", "k", "v"},
        {"sections merge", "[s]\na=1\n[t]\nb=2\n[s]\nk=v\n", "s", "a", "1"},
        {"last duplicate wins", "[s]\nk=1\nk=2\n", "s", "k", "2"},
        {"inline hash comment", "[s]\nk = pa#ss\n", "s", "k", "pa"},
        {"inline semicolon comment", "[s]\nk = a b ; c\n", "s", "k", "a b"},
        {"backquoted keeps comment chars", "[s]\nk = `pa#ss;x`\n", "s", "k", "pa#ss;x"},
        {"triple quoted", "[s]\nk = \"\"\"a \"b\" #c\"\"\"\n", "s", "k", "a \"b\" #c"},
        {"backquote across lines", "[s]\nk = `one\ntwo` \nn=1\n", "s", "k", "one\ntwo"},
        {"double quotes stripped", "[s]\nk = \"two words\"\n", "s", "k", "two words"},
        {"single quotes stripped", "[s]\nk = 'x y'\n", "s", "k", "x y"},
        {"inner quote keeps pair", "[s]\nk = \"a\"b\"\n", "s", "k", "\"a\"b\""},
        {"continuation", "[s]\nk = a\\\n  b\\\n c\nn=1\n", "s", "k", "abc"},
        {"continuation keeps hash", "[s]\nk = a\\\n#b\n", "s", "k", "a#b"},
        {"continuation stops at empty line", "[s]\nk = a\\\n\nb=2\n", "s", "k", "a"},
        {"quoted key with delimiters", "[s]\n\"a=b:c\" = v\n", "s", "a=b:c", "v"},
        {"backquoted key", "[s]\n`a:b` = v\n", "s", "a:b", "v"},
        {"key trimmed", "[s]\n  key  =v\n", "s", "key", "v"},
        {"empty value", "[s]\nk =\n", "s", "k", ""},
        {"reference same section", "[s]\nbase=/srv\nk=%(base)s/data\n", "s", "k", "/srv/data"},
        {"reference default section", "base=/srv\n[s]\nk=%(base)s/x\n", "s", "k", "/srv/x"},
        {"reference chain", "[s]\na=1\nb=%(a)s2\nk=%(b)s3\n", "s", "k", "123"},
        {"unknown reference stays", "[s]\nk=%(nope)s-%(a)s\na=1\n", "s", "k", "%(nope)s-1"},
        {"self reference uses default", "k=d\n[s]\nk=%(k)s!\n", "s", "k", "d!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = IniFile::Parse(c.text);
        // gtest evaluates the streamed message only when the check fails, so error() is not called
        // on a file that parsed. A failure here also ends the test, leaving the remaining rows
        // unrun.
        ASSERT_TRUE(file.has_value()) << file.error().message;
        auto value = file->Get(c.section, c.key);
        if (c.expected == nullptr) {
            EXPECT_FALSE(value.has_value());
        } else {
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(*value, c.expected);
        }
    }
}

TEST(IniReader, RefusesMalformedLinesWithTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"[s]\njustaword\n", "key-value delimiter not found: justaword"},
        {"[s]\n= v\n", "empty key name: = v"},
        {"[s]\n\"open = v\n", "missing closing key quote: \"open = v"},
        {"[s\nk=v\n", "unclosed section: [s"},
        {"\"k\" v\n", "key-value delimiter not found: \"k\" v"},
    };
    for (const auto& [text, message] : cases) {
        auto file = IniFile::Parse(text);
        ASSERT_FALSE(file.has_value()) << text;
        EXPECT_EQ(file.error().message, message);
    }
}

TEST(IniReader, EntriesKeepFileOrderAndLastValue) {
    auto file = IniFile::Parse("[users]\nzed = 1\nalice = a\nbob = b\nalice = c\n");
    ASSERT_TRUE(file.has_value());
    auto entries = file->Entries("users");
    // Four lines give three entries: the second alice replaces the value a with c but stays in
    // second place, ahead of bob. The size check must be fatal because the lines below index up to
    // 2.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"zed", "1"}));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"alice", "c"}));
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"bob", "b"}));
    EXPECT_TRUE(file->Entries("missing").empty());
}

TEST(IniReader, ReferenceExpansionIsBounded) {
    // Each round doubles the value: expansion must stop long before memory runs out.
    auto file = IniFile::Parse("[s]\na=%(b)s%(b)s%(b)s%(b)s\nb=%(a)s%(a)s%(a)s%(a)s\n");
    ASSERT_TRUE(file.has_value());
    // The value of a is 20 bytes holding four references, and b mirrors it. Replacing them all
    // would give 80 bytes, then 320, and reach 5,242,880 in the ninth round, above the 4 MiB
    // (4,194,304 bytes) allowed below.
    auto value = file->Get("s", "a");
    ASSERT_TRUE(value.has_value());
    EXPECT_LE(value->size(), 4u << 20);
}

}  // namespace
