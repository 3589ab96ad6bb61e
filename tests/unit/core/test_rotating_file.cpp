/*
 * Drives RotatingFile on a scratch directory and compares the whole directory, names and contents,
 * with what should be left. put() lays out files from an earlier run, open() opens server.log with
 * given limits, Append() writes records, and files() takes the snapshot. Because the complete map
 * is compared, a stray or missing backup fails a test just as wrong text does. Moving the file
 * away, reopening and closing are tested apart from the size rules.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/rotating_file.h"
#include "test_support.h"

using namespace tolvane::core;
namespace stdfs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // name in the directory -> content

class RotatingFileTest : public ::testing::Test {
protected:
    std::string path() const { return (dir_ / "server.log").string(); }

    std::unique_ptr<RotatingFile> open(RotationLimits limits) {
        auto file = RotatingFile::Open(path(), limits);
        EXPECT_TRUE(file.has_value()) << file.error().message;
        return std::move(*file);
    }

    void put(const Files& files) {
        stdfs::create_directories(dir_);
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a test opens it.
        for (const auto& [name, text] : files) std::ofstream(dir_ / name) << text;
    }

    Files files() const {
        Files found;
        if (!stdfs::exists(dir_)) return found;
        for (const auto& entry : stdfs::directory_iterator(dir_))
            found[entry.path().filename().string()] = tolvane::test::ReadFile(entry.path());
        return found;
    }

    // dir_ is initialised from scratch_, so scratch_ must be declared first.
    tolvane::test::ScratchDir scratch_{"rotating-file-test"};
    const stdfs::path dir_ = scratch_.Path();
};

TEST_F(RotatingFileTest, SizesAndBackups) {
    struct Case {
        const char* name;
        RotationLimits limits;
        Files before;
        std::vector<std::string> records;
        Files after;
    };
    // The limits are the size in bytes, where 0 turns rotation off, and the number of backups.
    // With {10, 5}, two 5-byte records reach 10 and stay, while 2 more bytes would make 12 and
    // start a new file. An existing 8-byte file plus 5 makes 13, so it rotates at once. With {5,
    // 2}, four records leave 4444, 3333 and 2222, and 1111 is dropped. Shifting stops at the first
    // gap: .1 moves to .2, and .3 is untouched.
    const Case cases[] = {
        {"no limit never rotates", {0, 5}, {}, {"1111\n", "2222\n", "3333\n"}, {{"server.log", "1111\n2222\n3333\n"}}},
        {"reaching the limit exactly stays", {10, 5}, {}, {"1111\n", "2222\n"}, {{"server.log", "1111\n2222\n"}}},
        {"the record that would pass it starts a new file", {10, 5}, {}, {"1111\n", "2222\n", "3\n"},
         {{"server.log", "3\n"}, {"server.log.1", "1111\n2222\n"}}},
        {"backups shift and the oldest goes", {5, 2}, {}, {"1111\n", "2222\n", "3333\n", "4444\n"},
         {{"server.log", "4444\n"}, {"server.log.1", "3333\n"}, {"server.log.2", "2222\n"}}},
        {"no backups kept", {5, 0}, {}, {"1111\n", "2222\n", "3333\n"}, {{"server.log", "3333\n"}}},
        {"a record above the limit goes whole into a file of its own", {4, 3}, {}, {"ab\n", "0123456789\n", "cd\n"},
         {{"server.log", "cd\n"}, {"server.log.1", "0123456789\n"}, {"server.log.2", "ab\n"}}},
        {"a file from before counts toward the limit", {10, 5}, {{"server.log", "old run\n"}}, {"1111\n"},
         {{"server.log", "1111\n"}, {"server.log.1", "old run\n"}}},
        {"backups beyond a gap stay where they are", {5, 5}, {{"server.log.1", "b1\n"}, {"server.log.3", "b3\n"}},
         {"1111\n", "2222\n"},
         {{"server.log", "2222\n"}, {"server.log.1", "1111\n"}, {"server.log.2", "b1\n"}, {"server.log.3", "b3\n"}}},
        {"backups beyond the count are left alone", {5, 1}, {{"server.log.1", "b1\n"}, {"server.log.2", "b2\n"}},
         {"1111\n", "2222\n"}, {{"server.log", "2222\n"}, {"server.log.1", "1111\n"}, {"server.log.2", "b2\n"}}},
    };
    for (const auto& c : cases) {
        // Rows share one directory, so leftovers of the previous row have to go first.
        stdfs::remove_all(dir_);
        put(c.before);
        auto file = open(c.limits);
        for (const auto& record : c.records) {
            auto written = file->Append(record);
            EXPECT_TRUE(written.has_value()) << c.name << ": " << written.error().message;
        }
        EXPECT_EQ(files(), c.after) << c.name;
    }
}

TEST_F(RotatingFileTest, ReopenWritesToTheFileAtThePathAgain) {
    auto file = open({0, 5});
    ASSERT_TRUE(file->Append("before\n").has_value());
    // A rename does not affect the open descriptor, so the next record lands in the moved file
    // until Reopen() opens the path again.
    stdfs::rename(path(), dir_ / "moved");
    ASSERT_TRUE(file->Append("still to the moved file\n").has_value());
    ASSERT_TRUE(file->Reopen().has_value());
    ASSERT_TRUE(file->Append("after\n").has_value());
    EXPECT_EQ(files(), (Files{{"moved", "before\nstill to the moved file\n"}, {"server.log", "after\n"}}));
}

TEST_F(RotatingFileTest, RotationAfterTheFileWasMovedAwayStartsANewOne) {
    auto file = open({10, 5});
    // These 10 bytes fill the limit, so the next record forces a rotation with nothing left at the
    // path to turn into server.log.1.
    ASSERT_TRUE(file->Append("1111\n2222\n").has_value());
    stdfs::rename(path(), dir_ / "moved");
    ASSERT_TRUE(file->Append("3333\n").has_value());
    EXPECT_EQ(files(), (Files{{"moved", "1111\n2222\n"}, {"server.log", "3333\n"}}));
}

TEST_F(RotatingFileTest, ClosedFileTakesNoMoreRecordsAndStaysClosed) {
    auto file = open({5, 5});
    ASSERT_TRUE(file->Append("1111\n").has_value());
    ASSERT_TRUE(file->Close().has_value());
    // Appending to a closed file reports success but drops the record. With a limit of 5 this one
    // would otherwise have rotated, so the absence of server.log.1 shows that rotation stops too.
    EXPECT_TRUE(file->Append("2222\n").has_value());
    EXPECT_TRUE(file->Reopen().has_value());
    EXPECT_TRUE(file->Append("3333\n").has_value());
    EXPECT_EQ(files(), (Files{{"server.log", "1111\n"}}));
}

TEST_F(RotatingFileTest, OpeningMakesTheDirectoryAndRefusesADirectory) {
    auto nested = RotatingFile::Open((dir_ / "a" / "b" / "x.log").string(), {});
    ASSERT_TRUE(nested.has_value()) << nested.error().message;
    EXPECT_TRUE(stdfs::is_regular_file(dir_ / "a" / "b" / "x.log"));

    stdfs::create_directories(dir_ / "server.log");
    auto refused = RotatingFile::Open(path(), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "open " + path() + ": is a directory");
}

}  // namespace
