/*
 * Exercises a file system rooted in a scratch directory, both through its path-taking calls and
 * through the file and directory handles they return. The fixture builds a fresh root for each
 * test and keeps a file and a directory beside it, so that an escape would show as a change
 * outside the root. Tests mostly prepare files directly on the host, run the call in question, and
 * then compare the error kind with what is really on disk. Host state is read with
 * std::filesystem, stat or a plain file read, so a wrong answer from the class cannot confirm
 * itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sys/statvfs.h>
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "fs/local_file_system.h"
#include "test_support.h"

using namespace tolvane::fs;
using tolvane::core::ErrorKind;
namespace stdfs = std::filesystem;
using tolvane::test::ReadFile;
using tolvane::test::WriteFile;

namespace {

using tolvane::core::Error;

// Reduces results with different value types to one type, so that calls returning files, listings
// or nothing can share a table. Success becomes nullopt and a failure yields its error.
template <class T>
std::optional<Error> errorOf(const tolvane::core::Result<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

class LocalFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = LocalFileSystem::NewLocalFileSystem((base_ / "root").string());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty fs_.
        ASSERT_TRUE(made.has_value()) << made.error().message;
        fs_ = std::move(*made);
        // A file beside the root that no path may reach.
        WriteFile(base_ / "secret.txt", "outside");
        stdfs::create_directories(base_ / "etc");
    }
    stdfs::path root() const { return base_ / "root"; }

    // The order of these members matters. base_ is initialised from scratch_, and destruction runs
    // backwards, so the file system goes away before the scratch directory that holds its root.
    tolvane::test::ScratchDir scratch_{"lfs-test"};
    const stdfs::path base_ = scratch_.Path();
    std::unique_ptr<LocalFileSystem> fs_;
};

TEST_F(LocalFileSystemTest, RootIsCreatedAbsoluteAndClean) {
    EXPECT_EQ(fs_->GetRoot(), root().string());
    EXPECT_TRUE(stdfs::is_directory(root()));
    // Neither x nor deep exists beforehand. The x/.. pair has to be folded away, which leaves
    // base_/deep/er as the root.
    auto nested = LocalFileSystem::NewLocalFileSystem((base_ / "x" / ".." / "deep" / "er").string());
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ((*nested)->GetRoot(), (base_ / "deep" / "er").string());
    // A plain file that already has the root's name is an error, not something to replace.
    WriteFile(base_ / "plain", "x");
    EXPECT_FALSE(LocalFileSystem::NewLocalFileSystem((base_ / "plain").string()).has_value());
}

TEST_F(LocalFileSystemTest, PathEscapesAreRefusedBeforeTheHostIsTouched) {
    // With a leading slash, .. stops at the root: /a/../../secret.txt becomes secret.txt inside
    // it. Backslashes count as separators, and names that merely contain or begin with two dots
    // are ordinary names.
    const std::pair<const char*, const char*> allowed[] = {
        {"", "."},  {".", "."},  {"/", "."},  {"\\", "."},  {"/../../etc", "etc"},  {"docs", "docs"},
        {"/docs", "docs"},  {"a.b..c", "a.b..c"},  {"a/..cache", "a/..cache"},  {"..cache", "..cache"},
        {"a\\..\\b", "b"},  {"/a/../../secret.txt", "secret.txt"},
    };
    for (const auto& [path, relative] : allowed) {
        auto full = LocalFileSystem::RelativePath(path);
        ASSERT_TRUE(full.has_value()) << path;
        EXPECT_EQ(*full, relative) << path;
    }
    // Without a leading slash a path may climb only as far as it has descended. sub/../../etc goes
    // down one level and up two, so it is refused rather than held at the root.
    const char* refused[] = {"../etc", "sub/../../etc", "..", "..\\secret.txt", "../root2", "a/../../x",
                             "../secret.txt"};
    for (const char* path : refused) {
        auto full = LocalFileSystem::RelativePath(path);
        ASSERT_FALSE(full.has_value()) << path;
        EXPECT_EQ(full.error().kind, ErrorKind::permission_denied);
        EXPECT_EQ(full.error().message, "permission denied");
        // Every operation fails the same way and nothing beside the root changes.
        EXPECT_EQ(fs_->Open(path).error().message, "permission denied");
        // With /f added these paths still climb out, so creating something beneath them has to
        // fail as well.
        EXPECT_EQ(fs_->Create(std::string(path) + "/f").error().message, "permission denied");
        EXPECT_EQ(fs_->RemoveDir(path).error().message, "permission denied");
        // Exists has to report the refusal as an error, since a plain false would say that the
        // name is merely absent.
        auto exists = fs_->Exists(path);
        ASSERT_FALSE(exists.has_value());
        EXPECT_EQ(exists.error().message, "permission denied");
    }
    // Either end of a rename can lead out, so source and target are tried separately.
    EXPECT_FALSE(fs_->Rename("../secret.txt", "/stolen").has_value());
    EXPECT_FALSE(fs_->Rename("/x", "../x").has_value());
    EXPECT_EQ(ReadFile(base_ / "secret.txt"), "outside");
    EXPECT_TRUE(stdfs::exists(base_ / "etc"));
}

TEST_F(LocalFileSystemTest, PathWithNulNamesNothing) {
    WriteFile(root() / "a", "keep");
    using namespace std::string_view_literals;
    // The sv literals carry their length, so the embedded NULs reach the calls. Passed as C
    // strings, a\0b would shrink to a, and \0 to the empty path, which names the root.
    for (auto path : {"\0"sv, "/\0"sv, "a\0b"sv, "a\0/../x"sv}) {
        auto full = LocalFileSystem::RelativePath(path);
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error().kind, ErrorKind::invalid_argument);
        EXPECT_FALSE(fs_->RemoveDir(path).has_value());
        EXPECT_FALSE(fs_->Remove(path).has_value());
        EXPECT_FALSE(fs_->Create(path).has_value());
    }
    // These two are what the paths would have named if they had been cut at the NUL.
    EXPECT_EQ(ReadFile(root() / "a"), "keep");
    EXPECT_TRUE(stdfs::is_directory(root()));
}

TEST_F(LocalFileSystemTest, StatOfRootAndEntries) {
    auto info = fs_->Stat("/");
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->IsDir);
    // The root is reported under the last component of its host directory.
    EXPECT_EQ(info->Name, "root");
    WriteFile(root() / "f.txt", "12345");
    info = fs_->Stat("f.txt");
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->IsDir);
    EXPECT_EQ(info->Size, 5);
    EXPECT_EQ(info->Name, "f.txt");
    auto missing = fs_->Stat("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    // Texts name the client's path, never the host's.
    EXPECT_EQ(missing.error().message, "stat /nope: no such file or directory");
}

TEST_F(LocalFileSystemTest, CreateAppendAndOpenWrite) {
    // Neither new nor new/sub exists yet, so Create has to make the parents too.
    auto file = fs_->Create("new/sub/file.txt");
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->Write("hello world").has_value());
    // The first write left the position at 11, yet WriteAt lands at offset 0. It replaces five
    // bytes and the length stays 11.
    ASSERT_TRUE(file->WriteAt("HELLO", 0).has_value());
    ASSERT_TRUE(file->Close().has_value());
    EXPECT_EQ(ReadFile(root() / "new/sub/file.txt"), "HELLO world");
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The modes
    // expected below are 0755 and 0666 without the mask's bits: with a mask of 022 they are 0755
    // and 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((root() / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    ASSERT_EQ(::stat((root() / "new/sub/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    // Nothing is written through this handle, so it is Create itself that empties the file.
    ASSERT_TRUE(fs_->Create("new/sub/file.txt").has_value());
    EXPECT_EQ(ReadFile(root() / "new/sub/file.txt"), "");  // truncated

    WriteFile(root() / "log.txt", "one\n");
    auto append = fs_->Append("log.txt");
    ASSERT_TRUE(append.has_value());
    EXPECT_FALSE(append->WriteAt("x", 0).has_value());  // append handles refuse positioned writes
    ASSERT_TRUE(append->Write("two\n").has_value());
    ASSERT_TRUE(append->Close().has_value());
    EXPECT_EQ(ReadFile(root() / "log.txt"), "one\ntwo\n");
    // Append also creates a file that is not there yet.
    auto created = fs_->Append("fresh.log");
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(stdfs::exists(root() / "fresh.log"));

    // Positioned writing keeps the rest of an existing file.
    WriteFile(root() / "resume.bin", "0123456789");
    auto resume = fs_->OpenWrite("resume.bin", {});
    ASSERT_TRUE(resume.has_value());
    ASSERT_TRUE(resume->WriteAt("ab", 4).has_value());
    ASSERT_TRUE(resume->Close().has_value());
    EXPECT_EQ(ReadFile(root() / "resume.bin"), "0123ab6789");
    // Default options open only what exists. With create set, a missing parent is made as well,
    // and exclusive turns an existing file into an error that leaves its content alone.
    EXPECT_EQ(fs_->OpenWrite("absent.bin", {}).error().kind, ErrorKind::not_found);
    EXPECT_TRUE(fs_->OpenWrite("made/absent.bin", {.create = true}).has_value());
    EXPECT_EQ(fs_->OpenWrite("resume.bin", {.create = true, .exclusive = true}).error().kind, ErrorKind::already_exists);
    EXPECT_EQ(ReadFile(root() / "resume.bin"), "0123ab6789");
}

TEST_F(LocalFileSystemTest, ReadAndReadAt) {
    WriteFile(root() / "data.bin", "abcdef");
    auto file = fs_->Open("data.bin");
    ASSERT_TRUE(file.has_value());
    // The four bytes of the buffer set the size of each request. ReadAt must not move the handle's
    // position, so the first Read after it still starts at a. After that two bytes are left, and 0
    // marks the end of the file.
    char buffer[4];
    EXPECT_EQ(*file->ReadAt(buffer, 2), 4u);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    EXPECT_EQ(*file->Read(buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(*file->Read(buffer), 2u);
    EXPECT_EQ(*file->Read(buffer), 0u);
    EXPECT_FALSE(file->Write("x").has_value());  // opened read-only
    EXPECT_EQ(fs_->Open("missing").error().kind, ErrorKind::not_found);
}

TEST_F(LocalFileSystemTest, MkdirRemoveAndRemoveDir) {
    ASSERT_TRUE(fs_->Mkdir("a/b/c").has_value());
    EXPECT_TRUE(stdfs::is_directory(root() / "a/b/c"));
    // Making a directory that already exists succeeds, but a plain file under that name is a
    // failure.
    EXPECT_TRUE(fs_->Mkdir("a/b/c").has_value());
    WriteFile(root() / "a/b/file", "x");
    EXPECT_FALSE(fs_->Mkdir("a/b/file").has_value());

    // a/b still holds c and file, so Remove refuses it. Its entries can be removed one at a time,
    // whether empty directory or plain file.
    auto notEmpty = fs_->Remove("a/b");
    ASSERT_FALSE(notEmpty.has_value());
    EXPECT_EQ(notEmpty.error().kind, ErrorKind::not_empty);
    EXPECT_TRUE(fs_->Remove("a/b/c").has_value());
    EXPECT_TRUE(fs_->Remove("a/b/file").has_value());
    EXPECT_EQ(fs_->Remove("a/b/file").error().kind, ErrorKind::not_found);

    // Rmdir takes only an empty directory.
    ASSERT_TRUE(fs_->Mkdir("r/inner").has_value());
    const std::pair<const char*, ErrorKind> refused[] = {
        {"r", ErrorKind::not_empty}, {"plain-r", ErrorKind::not_directory}, {"gone", ErrorKind::not_found}};
    WriteFile(root() / "plain-r", "p");
    // Rmdir must refuse a plain file, which Remove and RemoveDir both accept.
    for (const auto& [path, kind] : refused) EXPECT_EQ(fs_->Rmdir(path).error().kind, kind) << path;
    EXPECT_TRUE(stdfs::is_directory(root() / "r/inner"));
    EXPECT_TRUE(fs_->Rmdir("r/inner").has_value());
    EXPECT_TRUE(fs_->Rmdir("r").has_value());
    EXPECT_FALSE(stdfs::exists(root() / "r"));

    WriteFile(root() / "t/x/y/z.txt", "z");
    WriteFile(root() / "t/top.txt", "t");
    EXPECT_TRUE(fs_->RemoveDir("t").has_value());
    EXPECT_FALSE(stdfs::exists(root() / "t"));
    // A missing path counts as success for RemoveDir, unlike Remove, which reports not_found. A
    // plain file is removed as if it were a tree of one entry.
    EXPECT_TRUE(fs_->RemoveDir("never-there").has_value());
    WriteFile(root() / "plain.txt", "p");
    EXPECT_TRUE(fs_->RemoveDir("plain.txt").has_value());
    EXPECT_FALSE(stdfs::exists(root() / "plain.txt"));
}

TEST_F(LocalFileSystemTest, MkdirExclusiveMakesOnlyANewDirectory) {
    WriteFile(root() / "file", "x");
    stdfs::create_directories(root() / "old");
    stdfs::create_directory_symlink("/etc", root() / "out");  // a link that leads out of the root
    // nullopt stands for success. The link shows where the line runs: as the name to be made, out
    // is simply taken, but out/made would have to follow it and is refused.
    const std::pair<const char*, std::optional<ErrorKind>> cases[] = {
        {"new/deep/dir", std::nullopt},       {"old", ErrorKind::already_exists},
        {"file", ErrorKind::already_exists},  {"/", ErrorKind::already_exists},
        {"file/under", ErrorKind::not_directory}, {"out", ErrorKind::already_exists},
        {"out/made", ErrorKind::permission_denied}, {"../beside", ErrorKind::permission_denied},
    };
    for (const auto& [path, kind] : cases) {
        auto made = fs_->MkdirExclusive(path);
        // Maps an error to its kind and leaves success as nullopt, so both outcomes fit one
        // comparison.
        EXPECT_EQ(errorOf(made).transform([](const Error& e) { return e.kind; }), kind) << path;
    }
    // Missing parents are still made in exclusive mode, where only the last component has to be
    // new.
    EXPECT_TRUE(stdfs::is_directory(root() / "new/deep/dir"));
    EXPECT_FALSE(stdfs::exists(base_ / "beside"));
    EXPECT_EQ(ReadFile(root() / "file"), "x");
}

TEST_F(LocalFileSystemTest, RemoveDirDoesNotFollowLinksOutOfTheRoot) {
    stdfs::create_directories(root() / "d");
    // Removing d has to delete this link and not what it points to. Going through it would delete
    // keep.txt beside the root.
    stdfs::create_directory_symlink(base_ / "etc", root() / "d" / "link");
    WriteFile(base_ / "etc" / "keep.txt", "keep");
    EXPECT_TRUE(fs_->RemoveDir("d").has_value());
    EXPECT_EQ(ReadFile(base_ / "etc" / "keep.txt"), "keep");
}

TEST_F(LocalFileSystemTest, RenameReplacesButDoesNotCreateParents) {
    WriteFile(root() / "a.txt", "A");
    WriteFile(root() / "b.txt", "B");
    ASSERT_TRUE(fs_->Rename("a.txt", "b.txt").has_value());
    EXPECT_EQ(ReadFile(root() / "b.txt"), "A");
    // What is missing here is the target's parent, and the message names the target rather than
    // the source.
    auto failed = fs_->Rename("b.txt", "missing/dir/b.txt");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "rename /missing/dir/b.txt: no such file or directory");
    EXPECT_TRUE(stdfs::exists(root() / "b.txt"));
}

TEST_F(LocalFileSystemTest, ExistsAndListDir) {
    // Absence is an answer and not an error, so the result holds false, even when the parent
    // directory is missing too.
    auto missing = fs_->Exists("nope");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
    auto nested = fs_->Exists("nope/deeper");
    ASSERT_TRUE(nested.has_value());
    EXPECT_FALSE(*nested);

    WriteFile(root() / "B", "b");
    WriteFile(root() / "a", "aa");
    stdfs::create_directories(root() / "C");
    // The target does not exist, yet the link must still appear in the listing, which therefore
    // cannot depend on resolving it.
    stdfs::create_symlink("/nonexistent-target", root() / "dangling");
    EXPECT_TRUE(*fs_->Exists("a"));

    auto list = fs_->ListDir("/");
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const auto& info : *list) names.push_back(info.Name);
    // Names are in byte order, which puts capitals before lower case. The indexes below rely on
    // it: 1 is C, 2 is a and 3 is dangling.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "a", "dangling"}));
    EXPECT_TRUE((*list)[1].IsDir);
    EXPECT_EQ((*list)[2].Size, 2);
    EXPECT_TRUE((*list)[3].IsSymlink());  // the link itself, not its target

    // A plain file cannot be listed, while an empty directory gives an empty list and no error.
    EXPECT_FALSE(fs_->ListDir("a").has_value());
    EXPECT_TRUE(fs_->ListDir("C")->empty());
}

TEST_F(LocalFileSystemTest, OpenDirReadsEachEntryOnceAPageAtATime) {
    for (const char* name : {"d", "B", "a", "c", "e"}) WriteFile(root() / name, "x");
    stdfs::create_directory(root() / "sub");
    auto dir = fs_->OpenDir("/");
    ASSERT_TRUE(dir.has_value());
    std::vector<size_t> pages;
    // A multiset keeps duplicates, so an entry returned twice would fail the comparison below. The
    // order within the pages is left open.
    std::multiset<std::string> names;
    // A page shorter than asked marks the end. Six entries in pages of two fill three pages, so it
    // takes a fourth, empty one to see it. The bound of 10 stops the loop if the end never comes.
    for (int i = 0; i < 10; ++i) {
        auto page = dir->Next(2);
        ASSERT_TRUE(page.has_value());
        pages.push_back(page->size());
        for (const auto& info : *page) names.insert(info.Name);
        if (page->size() < 2) break;
    }
    EXPECT_EQ(pages, (std::vector<size_t>{2, 2, 2, 0}));  // exactly full: the next page is empty
    EXPECT_EQ(names, (std::multiset<std::string>{"B", "a", "c", "d", "e", "sub"}));
    EXPECT_TRUE(dir->Next(2)->empty());  // the end stays the end

    EXPECT_FALSE(fs_->OpenDir("a").has_value());  // a file
    EXPECT_FALSE(fs_->OpenDir("missing").has_value());
    EXPECT_FALSE(fs_->OpenDir("../").has_value());
}

TEST_F(LocalFileSystemTest, OpenDirWhileTheDirectoryChangesNeverRepeatsAnEntry) {
    for (int i = 0; i < 300; ++i) WriteFile(root() / fmt::format("f{:03}", i), "x");
    auto dir = fs_->OpenDir("/");
    ASSERT_TRUE(dir.has_value());
    std::set<std::string> seen;
    // At most 400 names can ever exist here, 300 from the start and one more per round, so 100
    // pages of 10 are enough to reach the end.
    for (int round = 0; round < 100; ++round) {
        auto page = dir->Next(10);
        ASSERT_TRUE(page.has_value());
        // The second member of insert's result is false when the name is already in the set, which
        // makes a repeated entry fail here.
        for (const auto& info : *page) EXPECT_TRUE(seen.insert(info.Name).second) << info.Name;
        if (page->size() < 10) break;
        // Between pages: a new entry comes and an old one goes.
        WriteFile(root() / fmt::format("n{:03}", round), "x");
        // f299 goes first, and round 99 would take f200, so f000 to f199 stay throughout. Whether
        // a name that comes or goes meanwhile is listed is left open.
        stdfs::remove(root() / fmt::format("f{:03}", 299 - round));
    }
    // Every entry that was there throughout was listed.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.contains(fmt::format("f{:03}", i))) << i;
}

TEST_F(LocalFileSystemTest, JoinAndHostPaths) {
    // Empty parts are skipped and add no slash. The joined text is then cleaned: the slash after b
    // goes, and /a/../../b stops at the root as /b. With nothing to join the result is empty and
    // not a dot.
    EXPECT_EQ(fs_->Join({"/docs", "file.txt"}), "/docs/file.txt");
    EXPECT_EQ(fs_->Join({"", "a", "", "b/"}), "a/b");
    EXPECT_EQ(fs_->Join({"", ""}), "");
    EXPECT_EQ(fs_->Join({"/a", "../../b"}), "/b");
    EXPECT_TRUE(fs_->IsAbs("/x"));
    EXPECT_FALSE(fs_->IsAbs("x/y"));
    EXPECT_EQ(*fs_->Abs("/a/./b/.."), "/a");
    // A relative path is completed with the working directory of the process, not with the root of
    // this file system.
    EXPECT_EQ(*fs_->Abs("rel"), (stdfs::current_path() / "rel").string());
}


// The metadata operations: every one refuses paths out of the root, reports a missing entry as
// not found, and does what it says on the host.
TEST_F(LocalFileSystemTest, MetadataOperationsRefuseEscapesAndMissingEntries) {
    using Op = std::function<tolvane::core::Result<void>(const std::string&)>;
    // Each row puts one operation behind the same signature, with the path to try as its argument.
    // The lambdas capture by reference and act on the fixture only when the loop calls them.
    const std::pair<const char*, Op> ops[] = {
        {"SetTimes", [&](const std::string& p) { return fs_->SetTimes(p, {.AccessTime = {}, .ModTime = std::chrono::system_clock::now()}); }},
        {"Chmod", [&](const std::string& p) { return fs_->Chmod(p, 0600); }},
        {"Truncate", [&](const std::string& p) { return fs_->Truncate(p, 0); }},
        {"StatFS", [&](const std::string& p) -> tolvane::core::Result<void> {
             // StatFS returns a value, so only its error is passed on to fit Result<void>.
             if (auto s = fs_->StatFS(p); !s) return std::unexpected(s.error());
             return {};
         }},
        {"LinkFrom", [&](const std::string& p) { return fs_->Link(p, "/new-name"); }},
        {"LinkTo", [&](const std::string& p) {
             // The source has to exist, so that the target alone can cause the failure. For
             // ../secret.txt the target is ../secret.txt/../../secret-link, which climbs out of
             // the root.
             WriteFile(root() / "src", "x");
             return fs_->Link("/src", p + "/../../secret-link");
         }},
    };
    for (const auto& [name, op] : ops) {
        auto refused = op("../secret.txt");
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().kind, ErrorKind::permission_denied) << name;
        // LinkTo uses its argument in the target. /no/such/../../secret-link folds to
        // /secret-link, a name that may well be created, so there is no missing entry to report.
        if (std::string_view(name) != "LinkTo") {
            auto missing = op("/no/such");
            ASSERT_FALSE(missing.has_value()) << name;
            EXPECT_EQ(missing.error().kind, ErrorKind::not_found) << name;
        }
    }
    EXPECT_EQ(ReadFile(base_ / "secret.txt"), "outside");
    EXPECT_EQ(stdfs::status(base_ / "secret.txt").permissions() & stdfs::perms::owner_write, stdfs::perms::owner_write);
    // A refused or failed link must leave no new name, neither beside the root nor in it.
    EXPECT_FALSE(stdfs::exists(base_ / "secret-link"));
    EXPECT_FALSE(stdfs::exists(root() / "new-name"));
}

TEST_F(LocalFileSystemTest, SetTimesSetsEachTimeAloneToTheNanosecond) {
    WriteFile(root() / "f", "x");
    using namespace std::chrono;
    // All nine digits of the fraction are in use, so a time cut to microseconds would end in
    // 456'000 and fail. The conversion compiles only where system_clock counts nanoseconds.
    const auto mtime = system_clock::time_point(seconds(1'000'000'000) + nanoseconds(123'456'789));
    const auto atime = system_clock::time_point(seconds(1'500'000'000));
    // Keeps the access time from before the first call, which sets the modification time alone.
    struct stat before {};
    ASSERT_EQ(::stat((root() / "f").c_str(), &before), 0);

    ASSERT_TRUE(fs_->SetTimes("/f", {.AccessTime = {}, .ModTime = mtime}).has_value());
    struct stat st {};
    ASSERT_EQ(::stat((root() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
    EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);  // left alone
    EXPECT_EQ(fs_->Stat("/f")->ModTime, mtime);

    // The reverse case: an empty field leaves its time as it is, so the modification time set
    // above has to survive.
    ASSERT_TRUE(fs_->SetTimes("/f", {.AccessTime = atime, .ModTime = {}}).has_value());
    ASSERT_EQ(::stat((root() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);

    // Through an open handle, and on a directory.
    auto file = fs_->OpenWrite("/f", {});
    ASSERT_TRUE(file.has_value());
    // The file's modification time still has the older value here, so a call without effect could
    // not pass the next check.
    ASSERT_TRUE(file->SetTimes({.AccessTime = {}, .ModTime = atime}).has_value());
    EXPECT_EQ(fs_->Stat("/f")->ModTime, atime);
    stdfs::create_directories(root() / "d");
    ASSERT_TRUE(fs_->SetTimes("/d", {.AccessTime = mtime, .ModTime = mtime}).has_value());
    EXPECT_EQ(fs_->Stat("/d")->ModTime, mtime);
}

TEST_F(LocalFileSystemTest, ChmodSetsOnlyThePermissionBits) {
    WriteFile(root() / "f", "x");
    stdfs::create_directories(root() / "d");
    // Each row holds the mode asked for and the mode expected, and only the low nine bits get
    // through: 04755 gives 0755. The rows for one path run on the same entry, each starting from
    // the mode the row before left.
    const std::tuple<const char*, uint32_t, uint32_t> cases[] = {
        {"/f", 0640, 0640},
        {"/f", 04755, 0755},       // setuid dropped
        {"/f", 0100600, 0600},     // type bits in the request are ignored
        {"/d", 01777, 0777},       // sticky dropped
        {"/d", 0700, 0700},
    };
    for (const auto& [path, asked, expected] : cases) {
        ASSERT_TRUE(fs_->Chmod(path, asked).has_value()) << path << " " << asked;
        // The mask 07777 keeps setuid, setgid and sticky in view, so a special bit that was set
        // after all would fail the comparison.
        EXPECT_EQ(fs_->Stat(path)->Mode & 07777, expected) << path << " " << asked;
    }
    EXPECT_TRUE(fs_->Stat("/d")->IsDir);
    auto file = fs_->Open("/f");
    ASSERT_TRUE(file.has_value());
    // 06644 asks for setuid and setgid, and both have to be dropped on this route too. A read-only
    // handle is enough, because changing a mode depends on owning the file and not on write access
    // to it.
    ASSERT_TRUE(file->Chmod(06644).has_value());
    EXPECT_EQ(fs_->Stat("/f")->Mode & 07777, 0644u);
}

TEST_F(LocalFileSystemTest, TruncateCutsAndExtends) {
    WriteFile(root() / "f", "0123456789");
    ASSERT_TRUE(fs_->Truncate("/f", 4).has_value());
    EXPECT_EQ(ReadFile(root() / "f"), "0123");
    ASSERT_TRUE(fs_->Truncate("/f", 6).has_value());
    // Growing from 4 to 6 bytes fills the gap with NULs. The explicit length keeps them in the
    // expected string, which would otherwise end after 0123.
    EXPECT_EQ(ReadFile(root() / "f"), std::string("0123\0\0", 6));
    auto negative = fs_->Truncate("/f", -1);
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().kind, ErrorKind::invalid_argument);
    stdfs::create_directories(root() / "d");
    auto dir = fs_->Truncate("/d", 0);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind, ErrorKind::is_directory);

    auto file = fs_->OpenWrite("/f", {});
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Truncate(2).has_value());
    ASSERT_TRUE(file->Sync().has_value());
    EXPECT_EQ(ReadFile(root() / "f"), "01");
    EXPECT_FALSE(file->Truncate(-5).has_value());
    // Cutting a file needs a handle open for writing. The read-only one fails and the two bytes
    // stay.
    auto readOnly = fs_->Open("/f");
    ASSERT_TRUE(readOnly.has_value());
    EXPECT_FALSE(readOnly->Truncate(0).has_value());
    EXPECT_EQ(ReadFile(root() / "f"), "01");
}

TEST_F(LocalFileSystemTest, StatFSReportsTheRootsFileSystem) {
    // The host's own statvfs supplies the expected figures. Free and available blocks can change
    // between two calls on a live host, so those are checked only against each other and the
    // total.
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(root().c_str(), &sv), 0);
    WriteFile(root() / "f", "x");
    auto byPath = fs_->StatFS("/");
    ASSERT_TRUE(byPath.has_value());
    auto file = fs_->Open("/f");
    ASSERT_TRUE(file.has_value());
    auto byHandle = file->StatFS();
    ASSERT_TRUE(byHandle.has_value());
    // The path and the open handle have to give the same figures, because /f lies on the root's
    // file system.
    for (const auto& stats : {*byPath, *byHandle}) {
        EXPECT_EQ(stats.FragmentSize, sv.f_frsize);
        EXPECT_EQ(stats.Blocks, sv.f_blocks);
        EXPECT_EQ(stats.Files, sv.f_files);
        EXPECT_EQ(stats.FileSystemID, sv.f_fsid);
        EXPECT_EQ(stats.NameMax, sv.f_namemax);
        EXPECT_GT(stats.Blocks, 0u);
        EXPECT_LE(stats.AvailBlocks, stats.FreeBlocks);
        EXPECT_LE(stats.FreeBlocks, stats.Blocks);
    }
}

TEST_F(LocalFileSystemTest, LinkMakesASecondNameAndNeverReplaces) {
    WriteFile(root() / "a", "data");
    WriteFile(root() / "taken", "keep");
    // sub does not exist, and the link still succeeds, because /sub/../b is folded to /b before it
    // is used.
    ASSERT_TRUE(fs_->Link("/a", "/sub/../b").has_value());
    // Two names for one file show as a link count of 2. A copy would have a count of 1 and would
    // not be equivalent.
    EXPECT_EQ(stdfs::hard_link_count(root() / "a"), 2u);
    EXPECT_TRUE(stdfs::equivalent(root() / "a", root() / "b"));

    auto taken = fs_->Link("/a", "/taken");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind, ErrorKind::already_exists);
    EXPECT_EQ(ReadFile(root() / "taken"), "keep");
    auto noParent = fs_->Link("/a", "/missing/b");
    ASSERT_FALSE(noParent.has_value());
    EXPECT_EQ(noParent.error().kind, ErrorKind::not_found);

    // A symbolic link is linked itself: the new name is a link with the same target. One
    // that leads out of the root is refused like every operation on it.
    stdfs::create_symlink("a", root() / "in");
    ASSERT_TRUE(fs_->Link("/in", "/in2").has_value());
    EXPECT_TRUE(stdfs::is_symlink(root() / "in2"));
    stdfs::create_symlink(base_ / "secret.txt", root() / "out");
    EXPECT_EQ(fs_->Link("/out", "/out2").error().kind, ErrorKind::permission_denied);
    EXPECT_FALSE(stdfs::exists(root() / "out2"));
    // A count of 1 shows that the file outside gained no second name within the root.
    EXPECT_EQ(stdfs::hard_link_count(base_ / "secret.txt"), 1u);
}


// Links planted inside the root: those that lead out are refused by every operation and
// never followed; those that stay inside keep working.
TEST_F(LocalFileSystemTest, SymlinkEscapeFromBaseDirectory) {
    WriteFile(root() / "inside/real.txt", "in");
    stdfs::create_symlink("real.txt", root() / "inside/ok-file");
    stdfs::create_directory_symlink("inside", root() / "ok-dir");
    stdfs::create_symlink(base_ / "secret.txt", root() / "abs-file");
    // A relative target starts from the directory that holds the link. One .. is enough to leave
    // from here, while the link in inside needs ../../etc to reach the etc beside the root.
    stdfs::create_symlink("../secret.txt", root() / "rel-file");
    stdfs::create_directory_symlink(base_ / "etc", root() / "abs-dir");
    stdfs::create_directory_symlink("../../etc", root() / "inside/rel-dir");
    stdfs::create_symlink("/etc", root() / "host-etc");
    stdfs::create_symlink("rel-file", root() / "chain");          // inside, then out
    // Creating through this link would make missing-outside beside the root, which the check at
    // the end would find.
    stdfs::create_symlink("../missing-outside", root() / "dangling-out");
    // On Linux /proc/self/root is a link that the kernel follows by jumping straight to the root
    // directory of the process, without walking a stored path.
    stdfs::create_symlink("/proc/self/root/etc", root() / "magic");

    char buffer[8];
    EXPECT_EQ(*fs_->Open("inside/ok-file")->Read(buffer), 2u);
    EXPECT_TRUE(fs_->Stat("ok-dir/real.txt").has_value());
    // The three entries are real.txt, ok-file and rel-dir. The last leads out but is only listed
    // here, not followed.
    EXPECT_EQ(fs_->ListDir("ok-dir")->size(), 3u);

    const char* escapes[] = {"abs-file", "rel-file", "abs-dir", "inside/rel-dir", "host-etc", "chain", "dangling-out", "magic"};
    for (const char* link : escapes) {
        SCOPED_TRACE(link);
        // The link itself is tried as the last component of a path, and this name makes it a
        // parent that would have to be followed.
        std::string under = std::string(link) + "/x";
        // All of these calls run while the table is being built, in the order written, and the
        // checks come afterwards. A call that got through would change the state for the ones
        // after it.
        const std::pair<const char*, std::optional<Error>> results[] = {
            {"stat", errorOf(fs_->Stat(link))},
            {"exists", errorOf(fs_->Exists(link))},
            {"open", errorOf(fs_->Open(link))},
            {"create", errorOf(fs_->Create(link))},
            {"append", errorOf(fs_->Append(link))},
            {"openwrite", errorOf(fs_->OpenWrite(link, {.create = true}))},
            {"unpublished", errorOf(fs_->CreateUnpublished(link))},
            {"create under", errorOf(fs_->Create(under))},
            {"unpublished under", errorOf(fs_->CreateUnpublished(under))},
            {"list", errorOf(fs_->ListDir(link))},
            {"mkdir under", errorOf(fs_->Mkdir(under))},
            {"remove", errorOf(fs_->Remove(link))},
            {"rmdir", errorOf(fs_->Rmdir(link))},
            {"removedir", errorOf(fs_->RemoveDir(link))},
            {"remove under", errorOf(fs_->Remove(under))},
            {"rename from", errorOf(fs_->Rename(link, "stolen"))},
            {"rename into", errorOf(fs_->Rename("inside/real.txt", under))},
            {"rename onto", errorOf(fs_->RenameNoReplace("inside/real.txt", under))},
        };
        for (const auto& [op, error] : results) {
            ASSERT_TRUE(error.has_value()) << op;
            EXPECT_EQ(error->kind, ErrorKind::permission_denied) << op;
            EXPECT_EQ(error->message, "permission denied") << op;
        }
        // The removals and the first rename were aimed at the link itself, so it has to be still
        // in place.
        EXPECT_TRUE(stdfs::is_symlink(root() / link));
    }
    // A listing shows the links themselves.
    auto list = fs_->ListDir("/");
    ASSERT_TRUE(list.has_value());
    for (const auto& info : *list)
        if (info.Name == "abs-dir" || info.Name == "host-etc") {
            EXPECT_TRUE(info.IsSymlink()) << info.Name;
        }
    EXPECT_EQ(ReadFile(base_ / "secret.txt"), "outside");
    // etc was empty from the start. Creating x under abs-dir or inside/rel-dir would have left an
    // entry in it.
    EXPECT_TRUE(stdfs::is_empty(base_ / "etc"));
    EXPECT_FALSE(stdfs::exists(base_ / "missing-outside"));
    // This file was the source of the refused renames, so it has to keep both its name and its
    // content.
    EXPECT_EQ(ReadFile(root() / "inside/real.txt"), "in");
}

// Whatever is not a regular file is refused at once: opening never waits for a pipe's
// other end, nor touches a device.
TEST_F(LocalFileSystemTest, NonRegularFilesAreRefusedWithoutBlocking) {
    // A blocking open for reading waits until a writer arrives. If the pipe were opened that way,
    // the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
    stdfs::create_symlink("/dev/zero", root() / "dev");  // refused as leading out, before any open
    stdfs::create_directories(root() / "dir");
    const std::pair<const char*, ErrorKind> cases[] = {
        {"pipe", ErrorKind::invalid_argument}, {"dir", ErrorKind::is_directory}, {"dev", ErrorKind::permission_denied}};
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fs_->Open(path).error().kind, kind);
        EXPECT_EQ(fs_->OpenWrite(path, {}).error().kind, kind);
        // Write-only, a pipe without a reader already fails to open ("no such device").
        EXPECT_FALSE(fs_->Append(path).has_value());
    }
    EXPECT_EQ(fs_->Open("pipe").error().message, "open /pipe: not a regular file");
    // A directory under the wanted name is reported when the upload starts, not only when it is
    // published.
    EXPECT_EQ(fs_->CreateUnpublished("dir").error().kind, ErrorKind::is_directory);
}

TEST_F(LocalFileSystemTest, UnpublishedUploadIsInvisibleUntilPublished) {
    WriteFile(root() / "d/old.txt", "old content");
    // Reads the directory straight from the host each time, so a temporary name, even a hidden
    // one, would show as an extra entry. The iteration order is unspecified, hence the sort.
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(root() / "d")) names.push_back(e.path().filename());
        std::ranges::sort(names);
        return names;
    };
    // Replacing: the old content stays until the new one takes the name whole.
    auto up = fs_->CreateUnpublished("d/old.txt");
    ASSERT_TRUE(up.has_value()) << up.error().message;
    ASSERT_TRUE(up->Write("new").has_value());
    EXPECT_TRUE(up->isPending());
    EXPECT_EQ(ReadFile(root() / "d/old.txt"), "old content");
    EXPECT_EQ(entries(), std::vector<std::string>{"old.txt"});
    // With true an existing name may be replaced. A successful Publish also closes the handle, as
    // the next check shows.
    ASSERT_TRUE(up->Publish(true).has_value());
    EXPECT_FALSE(up->isOpen());
    EXPECT_EQ(ReadFile(root() / "d/old.txt"), "new");

    // Without replacing, an existing name fails and keeps its file.
    auto second = fs_->CreateUnpublished("d/old.txt");
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->Write("other").has_value());
    // The upload could be started although the name was taken. The conflict surfaces only at
    // Publish.
    EXPECT_EQ(second->Publish(false).error().kind, ErrorKind::already_exists);
    EXPECT_EQ(ReadFile(root() / "d/old.txt"), "new");

    // A new name in new directories; closing unpublished leaves nothing behind.
    auto fresh = fs_->CreateUnpublished("e/f/new.txt");
    ASSERT_TRUE(fresh.has_value());
    // Nothing was written and neither e nor e/f existed, so this has to give an empty file in
    // directories made for it.
    ASSERT_TRUE(fresh->Publish(false).has_value());
    EXPECT_EQ(ReadFile(root() / "e/f/new.txt"), "");
    auto dropped = fs_->CreateUnpublished("d/dropped.txt");
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->Write("x").has_value());
    ASSERT_TRUE(dropped->Close().has_value());
    { auto destroyed = fs_->CreateUnpublished("d/destroyed.txt"); }
    // Covers the three uploads that never got a name: second, whose Publish failed, dropped, which
    // was closed, and the one that went out of scope.
    EXPECT_EQ(entries(), std::vector<std::string>{"old.txt"});
}

TEST_F(LocalFileSystemTest, RenameNoReplaceNeverDestroysATarget) {
    WriteFile(root() / "a.txt", "A");
    WriteFile(root() / "b.txt", "B");
    // The refusal has to leave both files as they were, source included.
    EXPECT_EQ(fs_->RenameNoReplace("a.txt", "b.txt").error().kind, ErrorKind::already_exists);
    EXPECT_EQ(ReadFile(root() / "a.txt"), "A");
    EXPECT_EQ(ReadFile(root() / "b.txt"), "B");
    ASSERT_TRUE(fs_->RenameNoReplace("a.txt", "c.txt").has_value());
    EXPECT_EQ(ReadFile(root() / "c.txt"), "A");
    // Three spellings of the root itself, which can be neither moved, removed nor used as the
    // target of a rename.
    const char* roots[] = {"/", "", "."};
    for (const char* r : roots) {
        EXPECT_FALSE(fs_->Rename(r, "x").has_value()) << r;
        EXPECT_FALSE(fs_->Remove(r).has_value()) << r;
        EXPECT_FALSE(fs_->RemoveDir(r).has_value()) << r;
        // The one refusal of the root, whichever operation and protocol asks.
        for (auto refused : {fs_->Remove(r), fs_->Rmdir(r), fs_->RemoveDir(r), fs_->Rename(r, "x"), fs_->Rename("c.txt", r)})
            EXPECT_EQ(errorOf(refused).transform([](const Error& e) { return e.kind; }), ErrorKind::permission_denied) << r;
    }
    // c.txt was the source of the renames onto the root and has to survive them.
    EXPECT_TRUE(stdfs::exists(root() / "c.txt"));
}

TEST_F(LocalFileSystemTest, BeneathMakesASubRoot) {
    WriteFile(root() / "home/alice/mine.txt", "alice");
    WriteFile(root() / "home/bob.txt", "bob");
    // The target lies within the outer root but beside /home/alice, so the refusal below comes
    // from the narrower bound.
    stdfs::create_symlink("../bob.txt", root() / "home/alice/peek");
    auto alice = fs_->Beneath("/home/alice");
    ASSERT_TRUE(alice.has_value()) << alice.error().message;
    EXPECT_EQ((*alice)->GetRoot(), (root() / "home/alice").string());
    // Paths given to the sub-root start at its own directory: /mine.txt is home/alice/mine.txt,
    // and its five bytes give the size.
    EXPECT_EQ((*alice)->Stat("/mine.txt")->Size, 5);
    EXPECT_EQ((*alice)->Open("../bob.txt").error().kind, ErrorKind::permission_denied);
    EXPECT_EQ((*alice)->Open("peek").error().kind, ErrorKind::permission_denied);
    EXPECT_EQ((*alice)->Stat("/")->Name, "alice");
    // Beneath needs a directory that already exists, whereas NewLocalFileSystem makes the root it
    // is given.
    EXPECT_EQ(fs_->Beneath("home/bob.txt").error().kind, ErrorKind::not_directory);
    EXPECT_EQ(fs_->Beneath("missing").error().kind, ErrorKind::not_found);
}

}  // namespace
