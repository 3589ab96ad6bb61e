/*
 * Checks what an account gets from fs::FileSystemFor, which turns a shared LocalFileSystem and a
 * user into the view that user works through. The fixture puts the shared tree on a scratch
 * directory, and the tests vary the account's ReadOnly and Home settings. Calls go through the
 * view, while the results are also checked with std::filesystem and plain streams, so a change
 * made behind a refusal would still show.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/auth.h"
#include "fs/local_file_system.h"
#include "fs/user_file_system.h"
#include "test_support.h"

namespace stdfs = std::filesystem;
using namespace tolvane;

namespace {

// Success or the error, without the opened file.
template <typename T>
core::Result<void> outcome(core::Result<T> result) {
    // The error passes on unchanged. On success the opened file is destroyed on return, so calls
    // with different result types fit in one table of Result<void>.
    if (!result) return core::Fail(result.error());
    return {};
}

class UserFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = fs::LocalFileSystem::NewLocalFileSystem(base_.string());
        // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null
        // shared_.
        ASSERT_TRUE(made.has_value());
        shared_ = std::move(*made);
        // Written straight to disk, so the tree exists without relying on the code under test.
        // Later checks count on its 7 bytes.
        tolvane::test::WriteFile(base_ / "dir" / "file.txt", "content");
    }

    tolvane::test::ScratchDir scratch_{"userfs"};
    // Initialized from scratch_, so it must stay declared after it. shared_ comes last and is
    // therefore destroyed before the scratch directory object.
    const stdfs::path base_ = scratch_.Path();
    std::unique_ptr<fs::LocalFileSystem> shared_;
};

TEST_F(UserFileSystemTest, ReadOnlyAccountReadsButChangesNothing) {
    core::UserConfig settings;
    settings.ReadOnly = true;
    auto view = fs::FileSystemFor(*shared_, core::ConfiguredUser("r", "pw", settings));
    ASSERT_TRUE(view.has_value());
    const fs::FileSystem& files = **view;

    auto listed = files.ListDir("/dir");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(files.Stat("/dir/file.txt").has_value());
    EXPECT_TRUE(files.Exists("/dir/file.txt").value_or(false));
    auto opened = files.Open("/dir/file.txt");
    ASSERT_TRUE(opened.has_value());
    char buf[16];
    // The 7 bytes of "content" fit in the 16-byte buffer. A failed read becomes 0 and fails the
    // comparison.
    EXPECT_EQ(opened->Read(buf).value_or(0), 7u);

    // Every call runs while the array is being filled, top to bottom, before the first check. The
    // targets include existing and missing names and a directory with a file in it, and all must
    // give the same refusal.
    const struct {
        const char* what;
        core::Result<void> result;
    } refusals[] = {
        {"create", outcome(files.Create("/new.txt"))},
        {"create over", outcome(files.Create("/dir/file.txt"))},
        {"append", outcome(files.Append("/dir/file.txt"))},
        {"open write", outcome(files.OpenWrite("/dir/file.txt", {}))},
        {"open create", outcome(files.OpenWrite("/n2", {.create = true, .exclusive = true}))},
        {"mkdir", files.Mkdir("/newdir")},
        {"remove", files.Remove("/dir/file.txt")},
        {"remove dir", files.RemoveDir("/dir")},
        {"rmdir", files.Rmdir("/dir")},
        {"set times", files.SetTimes("/dir/file.txt", {})},
        {"chmod", files.Chmod("/dir/file.txt", 0600)},
        {"truncate", files.Truncate("/dir/file.txt", 0)},
        {"link", files.Link("/dir/file.txt", "/linked.txt")},
        {"rename", files.Rename("/dir/file.txt", "/moved.txt")},
    };
    for (const auto& r : refusals) {
        ASSERT_FALSE(r.result.has_value()) << r.what;
        // not_permitted means the account may not change things. It differs from
        // permission_denied, which a writable account gets below for a path leading out of its
        // home.
        EXPECT_EQ(r.result.error().kind, core::ErrorKind::not_permitted) << r.what;
        EXPECT_EQ(r.result.error().message, "permission denied") << r.what;
    }
    // Nothing changed on disk.
    EXPECT_FALSE(stdfs::exists(base_ / "new.txt"));
    EXPECT_FALSE(stdfs::exists(base_ / "newdir"));
    EXPECT_FALSE(stdfs::exists(base_ / "moved.txt"));
    EXPECT_FALSE(stdfs::exists(base_ / "linked.txt"));
    EXPECT_TRUE(files.StatFS("/").has_value());
    // Reading around the view reveals an append, truncate or write that took effect despite its
    // reported error.
    std::ifstream in(base_ / "dir" / "file.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "content");
}

TEST_F(UserFileSystemTest, DefaultAccountWorksOnTheSharedTree) {
    auto view = fs::FileSystemFor(*shared_, core::DefaultUser("w", "pw"));
    ASSERT_TRUE(view.has_value());
    // Same pointer, not just equal behaviour: an account without restrictions gets the shared file
    // system itself, with no wrapper.
    EXPECT_EQ(view->get(), shared_.get());
}

TEST_F(UserFileSystemTest, HomeBecomesTheRootAndNothingOutsideIsReached) {
    stdfs::create_directories(base_ / "boxes" / "boxed" / "sub");
    stdfs::create_directories(base_ / "boxes" / "other");
    std::ofstream(base_ / "boxes" / "boxed" / "mine.txt") << "mine";
    std::ofstream(base_ / "boxes" / "other" / "theirs.txt") << "theirs";
    stdfs::create_symlink("..", base_ / "boxes" / "boxed" / "up");
    // Links resolve from the directory holding them: boxes/boxed/sub/../../other is boxes/other,
    // outside the home. back.txt below climbs only one level and stays inside, so it must keep
    // working.
    stdfs::create_symlink("../../other", base_ / "boxes" / "boxed" / "sub" / "peer");
    stdfs::create_symlink(base_ / "dir" / "file.txt", base_ / "boxes" / "boxed" / "abs.txt");
    stdfs::create_symlink("../mine.txt", base_ / "boxes" / "boxed" / "sub" / "back.txt");

    for (bool readOnly : {false, true}) {
        core::UserConfig settings;
        settings.Home = "/boxes/boxed";
        settings.ReadOnly = readOnly;
        auto view = fs::FileSystemFor(*shared_, core::ConfiguredUser("b", "pw", settings));
        ASSERT_TRUE(view.has_value()) << view.error().message;
        const fs::FileSystem& files = **view;
        // The size tells which file was reached: "mine" has 4 bytes, "theirs" 6 and "content" 7.
        EXPECT_EQ(files.Stat("/mine.txt")->Size, 4) << readOnly;
        EXPECT_EQ(files.Stat("/sub/back.txt")->Size, 4) << readOnly;
        for (const char* out : {"/../dir/file.txt", "up/other/theirs.txt", "sub/peer/theirs.txt", "abs.txt"}) {
            EXPECT_FALSE(files.Open(out).has_value()) << out;
            EXPECT_FALSE(files.Stat(out).has_value()) << out;
        }
        EXPECT_FALSE(files.ListDir("/up").has_value());
        // Both accounts are refused, but for different reasons: the read-only one because it may
        // not write at all, the writable one because "up" leads out of its home.
        EXPECT_EQ(outcome(files.CreateUnpublished("/up/other/planted.txt")).error().kind,
                  readOnly ? core::ErrorKind::not_permitted : core::ErrorKind::permission_denied);
        // ".." at the view's root goes nowhere, so the writable pass creates boxes/boxed/made.
        auto made = files.Mkdir("/../made");
        EXPECT_EQ(made.has_value(), !readOnly);
    }
    EXPECT_TRUE(stdfs::is_directory(base_ / "boxes" / "boxed" / "made"));
    EXPECT_FALSE(stdfs::exists(base_ / "made"));
    EXPECT_FALSE(stdfs::exists(base_ / "boxes" / "other" / "planted.txt"));
}

TEST_F(UserFileSystemTest, MissingHomeIsMadeAndAFileIsNoHome) {
    const struct {
        const char* home;
        const char* made;   // the host directory the view stands on; nullptr: refused
    } cases[] = {
        {"new/home/", "new/home"},
        {"\\win\\style", "win/style"},
        {"/dir/./", "dir"},
        {"/dir/file.txt", nullptr},
        {"/dir/file.txt/below", nullptr},
    };
    for (const auto& c : cases) {
        core::UserConfig settings;
        settings.Home = c.home;
        auto view = fs::FileSystemFor(*shared_, core::ConfiguredUser("n", "pw", settings));
        if (c.made == nullptr) {
            // A home that is a file, or lies below one, is refused when the view is built, not at
            // first use.
            EXPECT_FALSE(view.has_value()) << c.home;
            continue;
        }
        ASSERT_TRUE(view.has_value()) << c.home << ": " << view.error().message;
        EXPECT_TRUE(stdfs::is_directory(base_ / c.made)) << c.home;
        // Creating through the view and looking on the host proves where its root stands: "/probe"
        // with home "\win\style" must appear as win/style/probe.
        ASSERT_TRUE((*view)->Create("/probe").has_value()) << c.home;
        EXPECT_TRUE(stdfs::exists(base_ / c.made / "probe")) << c.home;
    }
    std::ifstream in(base_ / "dir" / "file.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "content");
}

}  // namespace
