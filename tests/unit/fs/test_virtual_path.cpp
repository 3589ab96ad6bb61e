/*
 * Pins two path cleaners with tables of inputs and results: CleanVirtualPath, whose results all
 * start at "/", and CleanHostPath, which keeps relative paths relative.
 */
#include <gtest/gtest.h>

#include "fs/virtual_path.h"

using namespace tolvane::fs;

namespace {

// Surplus ".." stops at the root, while "..." and "..b" are ordinary names.
TEST(VirtualPath, CanonicalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},           {".", "/"},           {"/", "/"},          {"\\", "/"},
        {"a", "/a"},         {"/a/b/", "/a/b"},    {"a//b", "/a/b"},    {"a\\b\\c", "/a/b/c"},
        {"./a/./b", "/a/b"}, {"a/../b", "/b"},     {"..", "/"},         {"/../../etc", "/etc"},
        {"a/b/../../..", "/"}, {"..\\..\\x", "/x"}, {"...", "/..."},    {"a/..b", "/a/..b"},
        {"/a/b/..", "/a"},   {"名前/ファイル", "/名前/ファイル"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(CleanVirtualPath(input), expected) << input;
}

// In "a/b/../../../c" two ".." cancel a and b; the third remains, giving "../c".
TEST(VirtualPath, HostCleaning) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},          {".", "."},        {"/", "/"},             {"a/../..", ".."},
        {"../a", "../a"},   {"/../a", "/a"},   {"a/b/../../../c", "../c"}, {"//a//b/", "/a/b"},
        {"../../x/..", "../.."},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(CleanHostPath(input), expected) << input;
}

}  // namespace
