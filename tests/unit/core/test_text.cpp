/*
 * Table-driven checks of the helpers that trim text, take a base name and compare without regard
 * to ASCII case. A mismatch is reported with its input and the remaining rows still run.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

#include "core/text.h"

using namespace tolvane::core;

namespace {

TEST(Text, TrimTakesOnlyTheGivenCharactersAtEitherEnd) {
    // The NUL rows pass a length of 3, because a view made from the bare literal would end at the
    // leading NUL.
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"  a b  ", kWhitespace, "a b"},
        {"\t\r\n\v\fa\f\v\n\r\t", kWhitespace, "a"},
        {"", kWhitespace, ""},
        {" \t ", kWhitespace, ""},
        {"a", kWhitespace, "a"},
        {" \r\na\r\n ", " \t", "\r\na\r\n"},  // HTTP's optional space leaves line ends alone
        {std::string_view("\0a\0", 3), kWhitespace, std::string_view("\0a\0", 3)},
    };
    for (const auto& [text, chars, trimmed] : cases) EXPECT_EQ(Trim(text, chars), trimmed) << '"' << text << '"';
    // Without a character set TrimStart strips blanks, and trailing ones stay.
    EXPECT_EQ(TrimStart("  a  "), "a  ");
    EXPECT_EQ(TrimStart("   "), "");
}

TEST(Text, BaseNameIsWhatFollowsTheLastSeparator) {
    // Each character of the second field separates by itself, so a backslash belongs to the name
    // when only / is given.
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"/a/b/c.txt", "/", "c.txt"}, {"c.txt", "/", "c.txt"}, {"/", "/", ""},
        {"/a/b/", "/", ""},           {"", "/", ""},           {"a\\b", "/", "a\\b"},
        {"src\\core\\x.cpp", "/\\", "x.cpp"}, {"/名前/ファイル", "/", "ファイル"},
    };
    for (const auto& [path, separators, base] : cases) EXPECT_EQ(BaseName(path, separators), base) << path;
}

TEST(Text, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"Content-Type", "content-type", true}, {"100-CONTINUE", "100-continue", true},
        {"", "", true},                         {"a", "", false},
        {"abc", "abd", false},                  {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 too
        {"@", "`", false},                      {"Ä", "ä", false},  // bytes beyond ASCII are compared as they are
    };
    for (const auto& [a, b, equal] : cases) {
        EXPECT_EQ(EqualsIgnoreCase(a, b), equal) << a << " / " << b;
        // Swapped arguments catch a comparison that folds or measures only one side.
        EXPECT_EQ(EqualsIgnoreCase(b, a), equal) << b << " / " << a;
    }
}

}  // namespace
