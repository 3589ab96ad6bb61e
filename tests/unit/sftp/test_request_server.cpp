/*
 * Sends real request packets to the server and checks both the replies and what happened to the
 * files on disk. The fixture stacks a file system on a scratch directory, a handler on that, a
 * server on the handler and a client driver on the server, then sends INIT, without which the
 * server ends the session at the first request. Tests that need a session of their own, for
 * corrupt input, a cap on handles or an account that may not write, set up another server in the
 * same way. One test runs the serving loop in a thread over a socket pair to see how a hang-up is
 * handled.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/logger.h"
#include "fs/local_file_system.h"
#include "sftp/handler.h"
#include "sftp/request_server.h"
#include "sftp_test_client.h"
#include "test_support.h"

using namespace tolvane::sftp;
using sftptest::PacketBuilder;
using sftptest::Reply;
namespace stdfs = std::filesystem;

namespace {

// Status codes are written out as numbers, so a changed value in the server's enum fails here
// instead of passing unnoticed. A path that leads out of the root is answered with kFailure and
// the text "permission denied", while kPermissionDenied is what an account without write access
// gets.
constexpr uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
                   kUnsupported = 8;

class RequestServerTest : public ::testing::Test {
protected:
    // The served root lies one level below the scratch directory, which leaves a real place
    // outside it. The outside.txt put there is bait: a path that climbed out of the root would
    // find it. The handler's second argument is true here, for an account that may write.
    void SetUp() override {
        auto made = tolvane::fs::LocalFileSystem::NewLocalFileSystem((base_ / "root").string());
        ASSERT_TRUE(made.has_value());
        fs_ = std::move(*made);
        write("outside.txt", "secret", base_);
        handler_ = std::make_unique<sftpHandler>(std::shared_ptr<const tolvane::fs::FileSystem>(fs_), true, logger_);
        server_ = std::make_unique<RequestServer>(*handler_);
        driver_ = std::make_unique<sftptest::Driver>(*server_);
        driver_->init();
    }
    // Ends the server while the handler it was built on and the scratch tree still exist. Nothing
    // may be sent through driver_ after this.
    void TearDown() override { server_.reset(); }

    stdfs::path root() const { return base_ / "root"; }
    // An empty path stands for the served root, because a default argument cannot call root()
    // itself.
    void write(const std::string& rel, const std::string& data, stdfs::path at = {}) {
        tolvane::test::WriteFile((at.empty() ? root() : at) / rel, data);
    }
    std::string read(const std::string& rel) { return tolvane::test::ReadFile(root() / rel); }

    // Counts up before returning, so the first request of a test has id 1.
    uint32_t nextId() { return ++id_; }
    Reply call(PacketBuilder p) { return driver_->one(p); }
    Reply path(PacketType t, std::string_view p) { return call(PacketBuilder(t, nextId()).str(p)); }
    // The flags are the raw bits of the request: 0x1 read, 0x2 write, 0x4 append, 0x8 create, 0x10
    // truncate, 0x20 exclusive. OPEN must carry an attribute block even when it sets nothing, as a
    // body without one does not decode.
    Reply open(std::string_view p, uint32_t flags) { return call(PacketBuilder(PacketType::Open, nextId()).str(p).u32(flags).noAttrs()); }
    Reply readAt(const std::string& h, uint64_t off, uint32_t len) {
        return call(PacketBuilder(PacketType::Read, nextId()).str(h).u64(off).u32(len));
    }
    Reply writeAt(const std::string& h, uint64_t off, std::string_view data) {
        return call(PacketBuilder(PacketType::Write, nextId()).str(h).u64(off).str(data));
    }
    Reply close(const std::string& h) { return call(PacketBuilder(PacketType::Close, nextId()).str(h)); }
    Reply rename(std::string_view a, std::string_view b) { return call(PacketBuilder(PacketType::Rename, nextId()).str(a).str(b)); }
    // Sends the fields as strings in the order given, which suits the extensions used here, as
    // none of them needs a number.
    Reply extended(std::string_view name, std::initializer_list<std::string_view> fields = {}) {
        PacketBuilder b(PacketType::Extended, nextId());
        b.str(name);
        for (auto f : fields) b.str(f);
        return call(b);
    }
    // Asks the host directly and not through the server, so a wrong answer from the server cannot
    // hide a wrong result on disk. A failed call marks the test as failed but still returns, with
    // a zeroed struct.
    struct stat hostStat(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(::stat((root() / rel).c_str(), &st), 0) << rel;
        return st;
    }

    // The order of these members matters: base_ is initialised from scratch_, and destruction runs
    // backwards, so the scratch directory outlives whatever works inside it.
    tolvane::test::ScratchDir scratch_{"sftp-rs"};
    const stdfs::path base_ = scratch_.Path();
    tolvane::core::Logger logger_{tolvane::core::Level::ERROR};
    std::shared_ptr<tolvane::fs::LocalFileSystem> fs_;
    std::unique_ptr<sftpHandler> handler_;
    std::unique_ptr<RequestServer> server_;
    std::unique_ptr<sftptest::Driver> driver_;
    uint32_t id_ = 0;
};

TEST_F(RequestServerTest, RealpathNormalises) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The path is cleaned as text, since none of these names exists in the tree. In
    // "docs/../a//b/./" the first two parts cancel out, and the empty part, the dot and the last
    // slash drop away, leaving /a/b. A ".." at the top is ignored, and backslashes count as
    // separators.
    for (auto c : {Case{".", "/"}, Case{"", "/"}, Case{"docs/../a//b/./", "/a/b"}, Case{"..\\..\\etc", "/etc"},
                   Case{"/../../x", "/x"}}) {
        auto r = path(PacketType::Realpath, c.in);
        ASSERT_EQ(r.type, PacketType::Name) << c.in;
        ASSERT_EQ(r.names.size(), 1u);
        EXPECT_EQ(r.names[0].name, c.out) << c.in;
        EXPECT_EQ(r.names[0].longName, c.out);
        EXPECT_EQ(r.names[0].attrs.flags, 0u);
    }
}

TEST_F(RequestServerTest, ReadsAreCappedAndEndWithEof) {
    std::string content(100000, '\0');
    // The fixed seed gives the same bytes on each run, and the random content shows up a block
    // read from the wrong offset, which a repeated byte would not.
    std::mt19937 rng(7);
    for (auto& ch : content) ch = static_cast<char>(rng());
    write("big.bin", content);
    auto h = open("/big.bin", 0x1);
    ASSERT_EQ(h.type, PacketType::Handle);
    EXPECT_EQ(h.handle, "1");  // handles count from 1

    std::string got;
    std::vector<size_t> sizes;
    // Each request asks for 65536 bytes, but the offset moves on by what actually came back, as a
    // client must do when reads are capped.
    for (uint64_t off = 0; off < content.size();) {
        auto r = readAt(h.handle, off, 65536);
        ASSERT_EQ(r.type, PacketType::Data);
        sizes.push_back(r.data.size());
        got += r.data;
        off += r.data.size();
    }
    // Three full blocks of 32768 make 98304, which leaves 1696 of the 100000 bytes for the last
    // one.
    EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(got, content);
    EXPECT_EQ(readAt(h.handle, 100000, 10).code, kEof);
    // An offset far beyond the end is an ordinary end of file and not an error.
    EXPECT_EQ(readAt(h.handle, 1ull << 62, 10).code, kEof);
    EXPECT_EQ(close(h.handle).code, kOk);
    EXPECT_EQ(close(h.handle).code, kFailure);  // already closed
    EXPECT_EQ(readAt(h.handle, 0, 10).code, kFailure);
}

TEST_F(RequestServerTest, ReadDirPagesOfHundred) {
    // The numbers are padded to three digits so that sorting by text further down also sorts by
    // number, f000 to f249.
    for (int i = 0; i < 250; ++i) write(fmt::format("many/f{:03}", i), "x");
    auto h = path(PacketType::Opendir, "/many");
    ASSERT_EQ(h.type, PacketType::Handle);
    std::vector<size_t> pages;
    std::vector<std::string> names;
    // Three pages and the end of the listing take four requests. The bound of five keeps a server
    // that never reports the end from hanging the test.
    for (int i = 0; i < 5; ++i) {
        auto r = call(PacketBuilder(PacketType::Readdir, nextId()).str(h.handle));
        if (r.type != PacketType::Name) {
            EXPECT_EQ(r.code, kEof);
            break;
        }
        pages.push_back(r.names.size());
        for (auto& e : r.names) names.push_back(e.name);
    }
    EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
    ASSERT_EQ(names.size(), 250u);
    std::ranges::sort(names);  // in the order the directory keeps them
    // On a sorted list, unique moves repeated names to the back and returns that tail. An empty
    // tail, one that begins at end(), means that no entry was listed twice across the pages.
    EXPECT_EQ(std::ranges::unique(names).begin(), names.end());
    EXPECT_EQ(names.front(), "f000");
    EXPECT_EQ(names.back(), "f249");
    EXPECT_EQ(close(h.handle).code, kOk);

    // Exactly a hundred: the end comes with the next request.
    for (int i = 0; i < 100; ++i) write(fmt::format("hundred/f{:03}", i), "x");
    auto h2 = path(PacketType::Opendir, "/hundred");
    EXPECT_EQ(call(PacketBuilder(PacketType::Readdir, nextId()).str(h2.handle)).names.size(), 100u);
    EXPECT_EQ(call(PacketBuilder(PacketType::Readdir, nextId()).str(h2.handle)).code, kEof);
}

TEST_F(RequestServerTest, StatusCodesOfTheTable) {
    write("docs/a.txt", "abc");
    stdfs::create_directory_symlink("/etc", root() / "out");  // a link that leads out of the root
    stdfs::create_directories(root() / "emptydir");

    struct Case {
        const char* what;
        Reply reply;
        uint32_t code;
        std::string message;
    };
    // The requests are sent while this list is being built, from top to bottom, and not in the
    // loop below. A row therefore sees what earlier rows did to the tree, and a new row that
    // removes or renames docs/a.txt would upset those after it. The oddly spelled root,
    // /docs/../.., cleans to / and must be refused like the plain one. The size ~0ull has its top
    // bit set, so it does not fit a signed 64-bit file size.
    std::vector<Case> cases = {
        {"stat missing", path(PacketType::Stat, "/missing"), kNoSuchFile, "file does not exist"},
        {"lstat missing dir on the way", path(PacketType::Lstat, "/nodir/x"), kNoSuchFile, "file does not exist"},
        {"stat through a link leading out", path(PacketType::Stat, "/out/passwd"), kFailure, "permission denied"},
        {"open missing for read", open("/missing", 0x1), kNoSuchFile, "file does not exist"},
        {"open without flags", open("/docs/a.txt", 0), kFailure, "bad file flags"},
        {"remove missing", path(PacketType::Remove, "/missing"), kNoSuchFile, "file does not exist"},
        {"rename missing", rename("/missing", "/other"), kNoSuchFile, "file does not exist"},
        {"rename empty target", rename("/docs/a.txt", ""), kFailure, "empty target"},
        {"symlink", call(PacketBuilder(PacketType::Symlink, nextId()).str("/l").str("/docs/a.txt")), kFailure,
         "unsupported method: Symlink"},
        {"rmdir root", path(PacketType::Rmdir, "/"), kFailure, "permission denied"},
        {"remove root", path(PacketType::Remove, "/"), kFailure, "permission denied"},
        {"remove root spelled oddly", path(PacketType::Remove, "/docs/../.."), kFailure, "permission denied"},
        {"opendir missing", path(PacketType::Opendir, "/missing"), kNoSuchFile, "file does not exist"},
        {"unknown packet type", call(PacketBuilder(static_cast<PacketType>(99), nextId())), kUnsupported,
         "unsupported request type 99"},
        {"setstat", call(PacketBuilder(PacketType::Setstat, nextId()).str("/docs/a.txt").u32(0x4).u32(0777)), kOk, ""},
        {"setstat missing", call(PacketBuilder(PacketType::Setstat, nextId()).str("/missing").u32(0x4).u32(0644)), kNoSuchFile,
         "file does not exist"},
        {"setstat escape", call(PacketBuilder(PacketType::Setstat, nextId()).str("/out/passwd").u32(0x4).u32(0666)), kFailure,
         "permission denied"},
        {"setstat size beyond 63 bits", call(PacketBuilder(PacketType::Setstat, nextId()).str("/docs/a.txt").u32(0x1).u64(~0ull)),
         kFailure, "size out of range"},
        {"fsetstat unknown handle", call(PacketBuilder(PacketType::Fsetstat, nextId()).str("77").u32(0)), kFailure, "invalid handle"},
        {"unknown extension", extended("nope@example.com"), kUnsupported, "unsupported extension: nope@example.com"},
        {"fsync unknown handle", extended("fsync@openssh.com", {"77"}), kFailure, "invalid handle"},
        {"posix-rename missing", extended("posix-rename@openssh.com", {"/missing", "/x"}), kNoSuchFile, "file does not exist"},
        {"posix-rename empty target", extended("posix-rename@openssh.com", {"/docs/a.txt", ""}), kFailure, "empty target"},
        {"hardlink escape", extended("hardlink@openssh.com", {"/docs/a.txt", "/out/stolen"}), kFailure, "permission denied"},
        {"hardlink missing", extended("hardlink@openssh.com", {"/missing", "/x"}), kNoSuchFile, "file does not exist"},
        {"statvfs missing", extended("statvfs@openssh.com", {"/missing"}), kNoSuchFile, "file does not exist"},
        {"mkdir existing", call(PacketBuilder(PacketType::Mkdir, nextId()).str("/docs").noAttrs()), kOk, ""},
        {"remove empty dir", path(PacketType::Remove, "/emptydir"), kOk, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.type, PacketType::Status) << c.what;
        EXPECT_EQ(c.reply.code, c.code) << c.what;
        EXPECT_EQ(c.reply.message, c.message) << c.what;
    }
    // The refused rows must have left the disk alone too: the root survived the attempts to remove
    // it, and docs/a.txt kept its content through the failed rename and resize.
    EXPECT_TRUE(stdfs::exists(root()));
    EXPECT_EQ(read("docs/a.txt"), "abc");
    EXPECT_EQ(stdfs::status(root() / "docs/a.txt").permissions(), stdfs::perms::all);  // the SETSTAT above
    // The refused hard link would have appeared here, because out points to /etc.
    EXPECT_FALSE(stdfs::exists("/etc/stolen"));
}

TEST_F(RequestServerTest, PathEscapesStayInsideRoot) {
    // Each spelling cleans to /outside.txt below the root, where no such file exists yet. The
    // answer is therefore "no such file", although a file of that name does lie one level above.
    for (const char* p : {"/../outside.txt", "../../outside.txt", "..\\outside.txt", "/docs/../../outside.txt"}) {
        auto r = open(p, 0x1);
        EXPECT_NE(r.type, PacketType::Handle) << p;
        EXPECT_EQ(r.code, kNoSuchFile) << p;  // cleaned to /outside.txt under the root
    }
    write("outside.txt", "inside");
    // The same kind of path now finds the file inside the root. The two files differ in content,
    // so the read tells which one was reached.
    auto h = open("/../../outside.txt", 0x1);
    ASSERT_EQ(h.type, PacketType::Handle);
    EXPECT_EQ(readAt(h.handle, 0, 100).data, "inside");
}

TEST_F(RequestServerTest, StatReadlinkAndFstat) {
    write("docs/a.txt", "hello");
    auto st = path(PacketType::Stat, "/docs/a.txt");
    ASSERT_EQ(st.type, PacketType::Attrs);
    EXPECT_EQ(st.attrs.size, 5u);
    // The permissions field carries the file type bits as well, and the client tells files from
    // directories by them.
    EXPECT_TRUE(S_ISREG(st.attrs.permissions));
    auto rootStat = path(PacketType::Stat, "/");
    ASSERT_EQ(rootStat.type, PacketType::Attrs);
    EXPECT_TRUE(S_ISDIR(rootStat.attrs.permissions));

    // READLINK on a plain file is answered with the last part of its path, neither with an error
    // nor with the whole path.
    auto link = path(PacketType::Readlink, "/docs/a.txt");
    ASSERT_EQ(link.type, PacketType::Name);
    ASSERT_EQ(link.names.size(), 1u);
    EXPECT_EQ(link.names[0].name, "a.txt");
    EXPECT_EQ(link.names[0].longName, "a.txt");

    auto h = open("/docs/a.txt", 0x1);
    auto fst = call(PacketBuilder(PacketType::Fstat, nextId()).str(h.handle));
    ASSERT_EQ(fst.type, PacketType::Attrs);
    EXPECT_EQ(fst.attrs.size, 5u);
    EXPECT_EQ(call(PacketBuilder(PacketType::Fstat, nextId()).str("999")).code, kFailure);
}

TEST_F(RequestServerTest, WriteOpenHonoursFlags) {
    constexpr uint32_t R = 0x1, W = 0x2, A = 0x4, C = 0x8, T = 0x10, X = 0x20;
    struct Case {
        const char* what;
        const char* before;  // nullptr: no file
        uint32_t flags;
        std::vector<std::pair<uint64_t, std::string>> writes;
        uint32_t openCode;   // 0: handle expected
        const char* after;   // nullptr: no file afterwards
    };
    // Without the truncate bit the old content stays, which lets a broken upload resume: writing
    // AB at offset 10 of a ten-byte file extends it. With the append bit the offsets sent are
    // ignored, so two writes at offset 0 both land at the end, giving start-1-2. Opening for
    // reading and writing yields a write handle, so the read tried below fails for that row as
    // well.
    std::vector<Case> cases = {
        {"create+trunc new file", nullptr, W | C | T, {{0, "new"}}, 0, "new"},
        {"create+trunc replaces", "old content", W | C | T, {{0, "ab"}}, 0, "ab"},
        {"write keeps content (resume)", "0123456789", W, {{10, "AB"}}, 0, "0123456789AB"},
        {"write overwrites in place", "0123456789", W, {{2, "xx"}}, 0, "01xx456789"},
        {"create keeps existing content", "keep", W | C, {{4, "+"}}, 0, "keep+"},
        {"write to missing file fails", nullptr, W, {}, kNoSuchFile, nullptr},
        {"trunc without create on missing fails", nullptr, W | T, {}, kNoSuchFile, nullptr},
        {"trunc without create empties", "abc", W | T, {}, 0, ""},
        {"exclusive on existing fails", "there", W | C | X, {}, kFailure, "there"},
        {"exclusive on new creates", nullptr, W | C | X, {{0, "x"}}, 0, "x"},
        {"append ignores offsets", "start", W | A, {{0, "-1"}, {0, "-2"}}, 0, "start-1-2"},
        {"append creates", nullptr, W | A | C, {{100, "a"}}, 0, "a"},
        {"append to missing without create fails", nullptr, W | A, {}, kNoSuchFile, nullptr},
        {"read-write open is a write open", "rw", R | W, {{2, "!"}}, 0, "rw!"},
        {"sparse write leaves zero gap", nullptr, W | C | T, {{4, "z"}}, 0, std::string("\0\0\0\0z", 5).c_str()},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a file name of its own, so nothing left by one can affect another.
        std::string name = fmt::format("case{}.txt", n++);
        if (c.before) write(name, c.before);
        auto h = open("/" + name, c.flags);
        if (c.openCode != 0) {
            EXPECT_EQ(h.type, PacketType::Status) << c.what;
            EXPECT_EQ(h.code, c.openCode) << c.what;
        } else {
            ASSERT_EQ(h.type, PacketType::Handle) << c.what << " " << h.message;
            for (auto& [off, data] : c.writes) EXPECT_EQ(writeAt(h.handle, off, data).code, kOk) << c.what;
            // A write handle cannot be read.
            EXPECT_EQ(readAt(h.handle, 0, 10).code, kFailure) << c.what;
            EXPECT_EQ(close(h.handle).code, kOk) << c.what;
        }
        if (c.after == nullptr) {
            EXPECT_FALSE(stdfs::exists(root() / name)) << c.what;
        } else if (std::string_view(c.what) == "sparse write leaves zero gap") {
            EXPECT_EQ(read(name), std::string("\0\0\0\0z", 5)) << c.what;
        } else {
            EXPECT_EQ(read(name), c.after) << c.what;
        }
    }
}

TEST_F(RequestServerTest, UploadCreatesMissingParents) {
    // Neither /new nor /new/dir exists. Opening with write, create and truncate has to make both
    // before it can return a handle.
    auto h = open("/new/dir/file.txt", 0x2 | 0x8 | 0x10);
    ASSERT_EQ(h.type, PacketType::Handle) << h.message;
    EXPECT_EQ(writeAt(h.handle, 0, "data").code, kOk);
    EXPECT_EQ(close(h.handle).code, kOk);
    EXPECT_EQ(read("new/dir/file.txt"), "data");
}

TEST_F(RequestServerTest, FileCommands) {
    write("tree/a/b.txt", "b");
    write("tree/c.txt", "c");
    write("src.txt", "src");
    write("dst.txt", "dst");
    // RMDIR takes only an empty directory.
    EXPECT_EQ(path(PacketType::Rmdir, "/tree").code, kFailure);
    // The refusal has to come before anything is deleted. A recursive removal that failed halfway
    // would also report an error, but it would have lost this file.
    EXPECT_EQ(read("tree/a/b.txt"), "b");
    stdfs::create_directories(root() / "empty");
    EXPECT_EQ(path(PacketType::Rmdir, "/empty").code, kOk);
    EXPECT_FALSE(stdfs::exists(root() / "empty"));
    // One MKDIR makes the whole chain x, x/y and x/y/z.
    EXPECT_EQ(call(PacketBuilder(PacketType::Mkdir, nextId()).str("/x/y/z").noAttrs()).code, kOk);
    EXPECT_TRUE(stdfs::is_directory(root() / "x/y/z"));
    EXPECT_EQ(rename("/src.txt", "/dst.txt").code, kOk);  // replaces
    EXPECT_EQ(read("dst.txt"), "src");
    EXPECT_FALSE(stdfs::exists(root() / "src.txt"));
    EXPECT_EQ(path(PacketType::Remove, "/dst.txt").code, kOk);
    EXPECT_FALSE(stdfs::exists(root() / "dst.txt"));
}

TEST_F(RequestServerTest, RepliesInRequestOrderForPipelinedRequests) {
    write("f.bin", std::string(70000, 'q'));
    auto h = open("/f.bin", 0x1);
    // All eleven packets go out in a single send, before any reply is read.
    std::string batch;
    for (uint32_t i = 0; i < 10; ++i)
        batch += PacketBuilder(PacketType::Read, 1000 + i).str(h.handle).u64(uint64_t{i} * 8000).u32(8000).packet();
    // A request of another kind closes the batch, to show that the order also holds between reads
    // and other work.
    batch += PacketBuilder(PacketType::Stat, 2000).str("/f.bin").packet();
    auto replies = driver_->send(batch);
    ASSERT_EQ(replies.size(), 11u);
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(replies[i].id, 1000 + i);
        // Reads 0 to 7 cover 64000 of the 70000 bytes, read 8 gets the remaining 6000, and read 9
        // starts at 72000, past the end, so it brings no data.
        EXPECT_EQ(replies[i].data.size(), i < 8 ? 8000u : (i == 8 ? 6000u : 0u));
    }
    EXPECT_EQ(replies[9].code, kEof);
    EXPECT_EQ(replies[10].id, 2000u);
}

TEST_F(RequestServerTest, CorruptFramesEndTheSession) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The second row is 0x00040401, or 263169, a fixed number that must stay above
    // kMaxPacketLength if that limit is ever raised. The last row is a complete frame of two
    // bytes, a type and one more, which has no room for the four-byte id, so there is no id to
    // address a reply to.
    std::vector<Case> cases = {
        {"length zero", std::string("\0\0\0\0", 4)},
        {"length above limit", std::string("\x00\x04\x04\x01", 4)},
        {"huge length", std::string("\xff\xff\xff\xff", 4)},
        {"too short for an id", std::string("\0\0\0\x02\x11\x00", 6)},
    };
    for (const auto& c : cases) {
        // A corrupt frame ends the session, so each case needs a new server. INIT is sent first to
        // make sure the frame itself is the cause and not a missing INIT.
        RequestServer fresh(*handler_);
        sftptest::Driver d(fresh);
        d.init();
        // Starts as the opposite of what is expected, so the check cannot pass unless send sets
        // it.
        bool ok = true;
        d.send(c.bytes, &ok);
        EXPECT_FALSE(ok) << c.what;
    }
    // A malformed request with an id is answered and the session goes on.
    bool ok = false;
    // The READ has its handle but lacks the offset and length. Its id was readable, so the error
    // can be sent back under 77 and the framing stays in step for the next packet.
    auto replies = driver_->send(PacketBuilder(PacketType::Read, 77).str("1").packet(), &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 77u);
    EXPECT_EQ(replies[0].code, kBadMessage);
}

TEST_F(RequestServerTest, RequestsBeforeInitEndTheSession) {
    // The request is well formed and names a path that exists, so the missing INIT is the only
    // reason left for ending the session.
    RequestServer fresh(*handler_);
    sftptest::Driver d(fresh);
    bool ok = true;
    d.send(PacketBuilder(PacketType::Stat, 1).str("/").packet(), &ok);
    EXPECT_FALSE(ok);
}

// A stream over one end of a socket pair.
class SocketStream final : public ByteStream {
public:
    // The descriptor is borrowed: this class never closes it, and the test closes both ends
    // itself.
    explicit SocketStream(int fd) : fd_(fd) {}
    // Returns 0 when the other side has stopped sending. That is a success here, and it is left to
    // the server to take it as the end of the session.
    tolvane::core::Result<size_t> Read(std::span<char> buffer) override {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) return tolvane::core::Fail("read failed");
        return static_cast<size_t>(n);
    }
    tolvane::core::Result<void> Write(std::string_view data) override {
        // write may take only part of the data, so the loop sends the rest until nothing is left.
        // A result of 0 counts as a failure too, as the loop would otherwise make no progress.
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n <= 0) return tolvane::core::Fail("write failed");
            data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

private:
    int fd_;
};

TEST_F(RequestServerTest, ServeOverStreamEndsWithEofAndClosesHandles) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    RequestServer served(*handler_);
    SocketStream stream(fds[1]);
    // Set by the serving thread and read only after join, so it needs no lock.
    tolvane::core::Result<void> result;
    std::thread serving([&] { result = served.Serve(stream); });

    // An upload interrupted in the middle: the data written so far stays.
    std::string req = PacketBuilder(PacketType::Init, 3).packet() +
                      PacketBuilder(PacketType::Open, 1).str("/partial.bin").u32(0x1a).noAttrs().packet() +
                      PacketBuilder(PacketType::Write, 2).str("1").u64(0).str("first part").packet();
    // Everything goes out at once, so the WRITE names handle "1" before the OPEN reply has come
    // back. This works because a new session counts its handles from 1. The open flags 0x1a are
    // write, create and truncate.
    ASSERT_EQ(::write(fds[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Wait for the three replies, then hang up.
    std::string got;
    char buf[4096];
    // One read may return several replies or end inside one, so all the bytes so far are decoded
    // again after each read. The number of rounds is bounded.
    for (int i = 0; i < 100 && sftptest::DecodeReplies(got).size() < 3; ++i) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    auto replies = sftptest::DecodeReplies(got);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1].handle, "1");
    EXPECT_EQ(replies[2].code, kOk);
    ::shutdown(fds[0], SHUT_WR);
    // Shutting down the sending side gives the server its end of input, which makes Serve return.
    // The descriptors are closed only after the join, since the thread is using the other end
    // until then.
    serving.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // Serve has no successful ending for a hang-up: even an orderly one is reported as an error
    // with the text EOF.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "EOF");
    // The client never sent CLOSE, so the count of 0 shows that Serve closed the upload handle on
    // its way out.
    EXPECT_EQ(served.OpenHandles(), 0u);
    EXPECT_EQ(read("partial.bin"), "first part");
}

// SETSTAT and FSETSTAT apply size, permissions and times, whichever the attributes carry.
TEST_F(RequestServerTest, SetstatAndFsetstatApplyWhatTheyCarry) {
    // These bits say which fields follow in the request, and the loop below uses them to decide
    // both what to send and what to check.
    constexpr uint32_t kSize = 0x1, kUidGid = 0x2, kPerm = 0x4, kTimes = 0x8;
    struct Case {
        const char* what;
        bool viaHandle;        // FSETSTAT on a read-write handle, else SETSTAT on the path
        uint32_t flags;
        uint64_t size;
        uint32_t perm;         // permissions as sent, type bits included as clients send them
        uint32_t atime, mtime;
        std::string content;   // expected afterwards
        unsigned mode;         // expected permission bits afterwards
    };
    // Extending 10 bytes to 12 adds two zero bytes. The sent mode 0100600 includes the type bits
    // of a plain file, which must not disturb the result, and 04751 loses its setuid bit to become
    // 0751. The time 4000000000 is above 2147483647, the largest signed 32-bit value, so times
    // have to be treated as unsigned all the way through.
    const Case cases[] = {
        {"truncate", false, kSize, 3, 0, 0, 0, "012", 0644},
        {"extend", true, kSize, 12, 0, 0, 0, std::string("0123456789\0\0", 12), 0644},
        {"chmod", false, kPerm, 0, 0100600, 0, 0, "0123456789", 0600},
        {"chmod on handle, setuid dropped", true, kPerm, 0, 04751, 0, 0, "0123456789", 0751},
        {"times", false, kTimes, 0, 0, 1'000'000'000, 1'234'567'890, "0123456789", 0644},
        {"times on handle", true, kTimes, 0, 0, 7, 4'000'000'000u, "0123456789", 0644},
        {"all three, owner ids ignored", false, kSize | kUidGid | kPerm | kTimes, 1, 0640, 5, 6, "0", 0640},
        {"nothing", true, 0, 0, 0, 0, 0, "0123456789", 0644},
    };
    for (const auto& c : cases) {
        // The cases share one file, so its content and mode are put back each time, whatever the
        // previous case left.
        write("f", "0123456789");
        ::chmod((root() / "f").c_str(), 0644);
        const auto before = hostStat("f");
        PacketBuilder b(c.viaHandle ? PacketType::Fsetstat : PacketType::Setstat, nextId());
        std::string handle;
        if (c.viaHandle) {
            handle = open("/f", 0x1 | 0x2).handle;
            ASSERT_FALSE(handle.empty()) << c.what;
            b.str(handle);
        } else {
            b.str("/f");
        }
        // The fields have no labels on the wire, so their order is fixed: size, owner ids,
        // permissions, times. Sending one without its flag, or in another place, would shift the
        // meaning of all that follow.
        b.u32(c.flags);
        if (c.flags & kSize) b.u64(c.size);
        // Both ids are sent as 4242, and the owner is compared with the one from before, as the
        // server has to read past them without applying them.
        if (c.flags & kUidGid) b.u32(4242).u32(4242);
        if (c.flags & kPerm) b.u32(c.perm);
        if (c.flags & kTimes) b.u32(c.atime).u32(c.mtime);
        auto r = call(b);
        EXPECT_EQ(r.code, kOk) << c.what << ": " << r.message;
        // The handle is closed before the host is asked, so the times checked are those that
        // remain after the close.
        if (!handle.empty()) {
            EXPECT_EQ(close(handle).code, kOk);
        }
        const auto after = hostStat("f");  // before reading, which may move the access time
        EXPECT_EQ(read("f"), c.content) << c.what;
        EXPECT_EQ(after.st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        if (c.flags & kTimes) {
            EXPECT_EQ(after.st_atim.tv_sec, static_cast<time_t>(c.atime)) << c.what;
            EXPECT_EQ(after.st_mtim.tv_sec, static_cast<time_t>(c.mtime)) << c.what;
            // Seen back through STAT as the client will see it.
            EXPECT_EQ(path(PacketType::Stat, "/f").attrs.mtime, c.mtime) << c.what;
        }
    }
}

TEST_F(RequestServerTest, FsetstatFailuresAndDirectoryHandles) {
    write("f", "keep");
    stdfs::create_directories(root() / "d");
    // A read-only handle cannot change the size, and says so; it can still set times.
    auto h = open("/f", 0x1);
    auto cut = call(PacketBuilder(PacketType::Fsetstat, nextId()).str(h.handle).u32(0x1).u64(0));
    EXPECT_EQ(cut.code, kFailure);
    EXPECT_NE(cut.message, "");
    EXPECT_EQ(read("f"), "keep");
    // The two values are the access time and then the modification time, so 99 is the one looked
    // for below.
    EXPECT_EQ(call(PacketBuilder(PacketType::Fsetstat, nextId()).str(h.handle).u32(0x8).u32(9).u32(99)).code, kOk);
    EXPECT_EQ(hostStat("f").st_mtim.tv_sec, 99);
    // A directory handle sets the directory's attributes; a size on a directory fails.
    auto d = path(PacketType::Opendir, "/d");
    ASSERT_EQ(d.type, PacketType::Handle);
    // Permissions and times travel in one request: mode 0700, access time 1 and modification time
    // 2.
    EXPECT_EQ(call(PacketBuilder(PacketType::Fsetstat, nextId()).str(d.handle).u32(0x4 | 0x8).u32(0700).u32(1).u32(2)).code, kOk);
    EXPECT_EQ(hostStat("d").st_mode & 07777, 0700u);
    EXPECT_EQ(hostStat("d").st_mtim.tv_sec, 2);
    EXPECT_EQ(call(PacketBuilder(PacketType::Setstat, nextId()).str("/d").u32(0x1).u64(0)).code, kFailure);
    // fsync does not accept a directory handle, though FSETSTAT does.
    EXPECT_EQ(extended("fsync@openssh.com", {d.handle}).code, kFailure);
}

TEST_F(RequestServerTest, RenameLinkAndSyncExtensions) {
    write("a", "new");
    write("b", "old");
    // posix-rename replaces, like plain RENAME.
    EXPECT_EQ(extended("posix-rename@openssh.com", {"/a", "/b"}).code, kOk);
    EXPECT_EQ(read("b"), "new");
    EXPECT_FALSE(stdfs::exists(root() / "a"));
    // hardlink gives a second name and never replaces.
    EXPECT_EQ(extended("hardlink@openssh.com", {"/b", "sub/../c"}).code, kOk);
    EXPECT_TRUE(stdfs::equivalent(root() / "b", root() / "c"));
    write("d", "mine");
    // /d already holds other content, and the refusal must leave it as it was.
    EXPECT_EQ(extended("hardlink@openssh.com", {"/b", "/d"}).code, kFailure);
    EXPECT_EQ(read("d"), "mine");
    // fsync on a handle open for writing and on one open for reading.
    auto w = open("/c", 0x2);
    EXPECT_EQ(writeAt(w.handle, 0, "NEW").code, kOk);
    EXPECT_EQ(extended("fsync@openssh.com", {w.handle}).code, kOk);
    auto r = open("/c", 0x1);
    EXPECT_EQ(extended("fsync@openssh.com", {r.handle}).code, kOk);
    // /b and /c are two names of one file, so what was written through /c is read under /b, even
    // though neither handle has been closed.
    EXPECT_EQ(read("b"), "NEW");
}

TEST_F(RequestServerTest, StatvfsAndLimitsReportRealFigures) {
    // The host's own answer for the root serves as the reference.
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(root().c_str(), &sv), 0);
    write("f", "x");
    auto h = open("/f", 0x1);
    auto d = path(PacketType::Opendir, "/");
    // Four ways to ask about the same file system: by directory, by file, by an open file handle
    // and by an open directory handle. All must give the same figures.
    for (const auto& reply : {extended("statvfs@openssh.com", {"/"}), extended("statvfs@openssh.com", {"/f"}),
                              extended("fstatvfs@openssh.com", {h.handle}), extended("fstatvfs@openssh.com", {d.handle})}) {
        ASSERT_EQ(reply.type, PacketType::ExtendedReply) << reply.message;
        ASSERT_EQ(reply.figures.size(), 11u);
        // Only figures that hold still between two calls are compared for equality. The free
        // counts can change at any moment, so the available blocks, figure 4, are just checked
        // against the total, figure 2.
        EXPECT_EQ(reply.figures[0], sv.f_bsize);
        EXPECT_EQ(reply.figures[1], sv.f_frsize);
        EXPECT_EQ(reply.figures[2], sv.f_blocks);
        EXPECT_EQ(reply.figures[5], sv.f_files);
        EXPECT_EQ(reply.figures[8], sv.f_fsid);
        EXPECT_EQ(reply.figures[10], sv.f_namemax);
        EXPECT_LE(reply.figures[4], reply.figures[2]);
    }
    auto limits = extended("limits@openssh.com");
    ASSERT_EQ(limits.type, PacketType::ExtendedReply);
    // The last figure is 0 because this server was given no cap on handles.
    EXPECT_EQ(limits.figures, (std::vector<uint64_t>{kMaxPacketLength, kMaxReadLength, kMaxWriteLength, 0}));

    // A write of the announced size fits in one request and lands whole.
    auto w = open("/big", 0x2 | 0x8);
    // Besides the data, the request carries a type, an id, a one-character handle with its length,
    // an offset and the data length: 1 + 4 + 5 + 8 + 4 = 22 bytes. kMaxPacketLength has to leave
    // at least that much above kMaxWriteLength, or a client that trusts the announced limits would
    // have its session ended.
    const std::string block(kMaxWriteLength, 'w');
    EXPECT_EQ(writeAt(w.handle, 0, block).code, kOk);
    EXPECT_EQ(close(w.handle).code, kOk);
    EXPECT_EQ(stdfs::file_size(root() / "big"), kMaxWriteLength);
}

TEST_F(RequestServerTest, LimitsAnnounceTheHandleCapTheyEnforce) {
    write("f", "x");
    // A cap of 1 is the tightest that still allows work, and 3 shows that the number is really
    // taken from the setting.
    for (size_t cap : {1u, 3u}) {
        RequestServer capped(*handler_);
        capped.SetMaxHandles(cap);
        sftptest::Driver d(capped);
        d.init();
        auto limits = d.one(PacketBuilder(PacketType::Extended, 1).str("limits@openssh.com"));
        ASSERT_EQ(limits.figures.size(), 4u) << cap;
        EXPECT_EQ(limits.figures[3], cap);
        // Exactly as many opens as the cap allows must succeed and the next one must fail, which
        // catches a limit that is off by one in either direction.
        for (size_t i = 0; i < cap; ++i)
            EXPECT_EQ(d.one(PacketBuilder(PacketType::Open, 2).str("/f").u32(0x1).noAttrs()).type, PacketType::Handle);
        auto refused = d.one(PacketBuilder(PacketType::Open, 3).str("/f").u32(0x1).noAttrs());
        EXPECT_EQ(refused.code, kFailure) << cap;
        EXPECT_EQ(refused.message, "too many open handles");
    }
}

// An account that may not write is refused by the request table itself: the handler here
// works on a tree it could change, so nothing else stands in the way.
TEST_F(RequestServerTest, ReadOnlyAccountIsRefusedEveryChange) {
    write("f", "keep");
    stdfs::create_directories(root() / "d");
    const auto before = hostStat("f");
    const auto dirBefore = hostStat("d");
    // Same file system as the fixture's handler, with the write permission set to false.
    sftpHandler readOnly(std::shared_ptr<const tolvane::fs::FileSystem>(fs_), false, logger_);
    RequestServer server(readOnly);
    sftptest::Driver d(server);
    d.init();
    // Both handles come from requests that a read-only account may make. They are used below to
    // try changes through an open handle instead of a path.
    const std::string readHandle = d.one(PacketBuilder(PacketType::Open, 1).str("/f").u32(0x1).noAttrs()).handle;
    const std::string dirHandle = d.one(PacketBuilder(PacketType::Opendir, 2).str("/d")).handle;
    ASSERT_FALSE(readHandle.empty());
    ASSERT_FALSE(dirHandle.empty());
    using T = PacketType;
    struct Case {
        const char* what;
        PacketBuilder packet;
    };
    // The append bit counts as writing even without the write bit. SYMLINK is refused for lack of
    // permission here, while an account that may write is told that the method is unsupported, so
    // the permission is checked first.
    const Case cases[] = {
        {"open to write", PacketBuilder(T::Open, 3).str("/f").u32(0x2).noAttrs()},
        {"open to create", PacketBuilder(T::Open, 3).str("/new").u32(0x2 | 0x8).noAttrs()},
        {"open to truncate", PacketBuilder(T::Open, 3).str("/f").u32(0x2 | 0x10).noAttrs()},
        {"open to append", PacketBuilder(T::Open, 3).str("/f").u32(0x4).noAttrs()},
        {"setstat", PacketBuilder(T::Setstat, 3).str("/f").u32(0x4).u32(0600)},
        {"fsetstat on a read handle", PacketBuilder(T::Fsetstat, 3).str(readHandle).u32(0x8).u32(1).u32(2)},
        {"fsetstat on a directory handle", PacketBuilder(T::Fsetstat, 3).str(dirHandle).u32(0x4).u32(0700)},
        {"remove", PacketBuilder(T::Remove, 3).str("/f")},
        {"mkdir", PacketBuilder(T::Mkdir, 3).str("/m").noAttrs()},
        {"rmdir", PacketBuilder(T::Rmdir, 3).str("/d")},
        {"rename", PacketBuilder(T::Rename, 3).str("/f").str("/g")},
        {"symlink", PacketBuilder(T::Symlink, 3).str("/l").str("/f")},
        {"posix-rename", PacketBuilder(T::Extended, 3).str("posix-rename@openssh.com").str("/f").str("/g")},
        {"hardlink", PacketBuilder(T::Extended, 3).str("hardlink@openssh.com").str("/f").str("/h")},
    };
    for (const auto& c : cases) {
        auto r = d.one(c.packet);
        EXPECT_EQ(r.code, kPermissionDenied) << c.what;
        EXPECT_EQ(r.message, "permission denied") << c.what;
    }
    std::set<std::string> names;
    // A refusal that still had an effect would show up here as an extra name such as new, m, g, l
    // or h, or as a missing d or f.
    for (const auto& entry : stdfs::directory_iterator(root())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"d", "f"}));
    const auto after = hostStat("f");
    // The refused requests asked for mode 0600 and a modification time of 2 on the file and for
    // mode 0700 on the directory, so these comparisons would notice any of them being applied.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(hostStat("d").st_mode, dirBefore.st_mode);
    // Reading, listing and the figures of the tree go on.
    EXPECT_EQ(d.one(PacketBuilder(T::Read, 4).str(readHandle).u64(0).u32(100)).data, "keep");
    // The directory is empty, so the very first request reports the end. There are no entries for
    // "." and "..".
    EXPECT_EQ(d.one(PacketBuilder(T::Readdir, 5).str(dirHandle)).code, kEof);
    EXPECT_EQ(d.one(PacketBuilder(T::Extended, 6).str("statvfs@openssh.com").str("/")).type, T::ExtendedReply);
    // fsync changes no content or attributes, so a read-only account may use it.
    EXPECT_EQ(d.one(PacketBuilder(T::Extended, 7).str("fsync@openssh.com").str(readHandle)).code, kOk);
}

}  // namespace
