/*
 * Checks the SFTP wire code without a server: decoding of requests, splitting of a byte stream
 * into packets, encoding of replies, and the listing line and attributes made from a file's
 * metadata. Requests are built with the test client's PacketBuilder and replies are read back with
 * its DecodeReplies. The decoder takes a packet body without the four length bytes, which is also
 * the form in which the framer hands packets out, so the decoding tests cut those bytes off first.
 * Framing and replies share one habit: several packets sit back to back in one buffer, so a wrong
 * length in one would spoil the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sftp/protocol.h"
#include "sftp_test_client.h"

using namespace tolvane::sftp;
using sftptest::PacketBuilder;

namespace {

// Puts a length in front of a body, most significant byte first: the shifts 24, 16, 8 and 0 turn a
// five-byte body into 00 00 00 05 and then the body. The cast to char keeps just the low eight
// bits of each shifted value.
std::string withLength(std::string_view body) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    return out + std::string(body);
}

TEST(SftpCodec, DecodesEveryRequestShape) {
    // packet() starts with the four length bytes, which DecodePacket does not expect.
    auto body = [](const PacketBuilder& b) { return b.packet().substr(4); };

    // Decoded fields point into the body, so each body is kept while its fields are read.
    std::string openBody = body(PacketBuilder(PacketType::Open, 7).str("/a.txt").u32(0x1a).u32(0x5).u64(42).u32(0644));
    auto open = DecodePacket(openBody);
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_EQ(open->id, 7u);
    EXPECT_EQ(open->path, "/a.txt");
    EXPECT_EQ(open->pflags, 0x1au);
    EXPECT_EQ(open->attrs.size, 42u);
    EXPECT_EQ(open->attrs.permissions, 0644u);

    // 1 << 40 does not fit in 32 bits, so an offset narrowed on the way would come out as 0.
    std::string readBody = body(PacketBuilder(PacketType::Read, 8).str("1").u64(1ull << 40).u32(65536));
    auto read = DecodePacket(readBody);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->handle, "1");
    EXPECT_EQ(read->offset, 1ull << 40);
    EXPECT_EQ(read->length, 65536u);

    std::string writeBody = body(PacketBuilder(PacketType::Write, 9).str("2").u64(5).str("hello"));
    auto write = DecodePacket(writeBody);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->data, "hello");

    std::string renameBody = body(PacketBuilder(PacketType::Rename, 10).str("/old").str("/new"));
    auto rename = DecodePacket(renameBody);
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->path, "/old");
    EXPECT_EQ(rename->target, "/new");

    // EXTENDED requests: the name, then the fields of the extensions served.
    struct Ext {
        PacketBuilder request;
        // An empty string here means that the request carries no such field and the decoder has to
        // leave it empty.
        const char* path;
        const char* target;
        const char* handle;
    };
    // A name the decoder does not know is still a valid packet. Its fields are not interpreted,
    // and the server can then answer the request with an unsupported status instead of treating it
    // as malformed.
    const std::pair<const char*, Ext> extensions[] = {
        {"posix-rename", {PacketBuilder(PacketType::Extended, 12).str("posix-rename@openssh.com").str("/a").str("/b"), "/a", "/b", ""}},
        {"hardlink", {PacketBuilder(PacketType::Extended, 12).str("hardlink@openssh.com").str("/a").str("/c"), "/a", "/c", ""}},
        {"statvfs", {PacketBuilder(PacketType::Extended, 12).str("statvfs@openssh.com").str("/d"), "/d", "", ""}},
        {"fstatvfs", {PacketBuilder(PacketType::Extended, 12).str("fstatvfs@openssh.com").str("7"), "", "", "7"}},
        {"fsync", {PacketBuilder(PacketType::Extended, 12).str("fsync@openssh.com").str("8"), "", "", "8"}},
        {"limits", {PacketBuilder(PacketType::Extended, 12).str("limits@openssh.com"), "", "", ""}},
        {"unknown, fields left alone", {PacketBuilder(PacketType::Extended, 12).str("x@example").u32(1).str("z"), "", "", ""}},
    };
    for (const auto& [what, ext] : extensions) {
        std::string extBody = body(ext.request);
        auto decoded = DecodePacket(extBody);
        ASSERT_TRUE(decoded) << what << ": " << decoded.error().message;
        EXPECT_EQ(decoded->path, ext.path) << what;
        EXPECT_EQ(decoded->target, ext.target) << what;
        EXPECT_EQ(decoded->handle, ext.handle) << what;
    }

    // Extended attribute pairs are skipped, not kept.
    std::string setstatBody =
        body(PacketBuilder(PacketType::Setstat, 11).str("/x").u32(0x80000000u).u32(2).str("a").str("b").str("c").str("d"));
    // The attribute flags announce a count of 2, so four strings must be stepped over. The test
    // asks only that this succeeds.
    auto setstat = DecodePacket(setstatBody);
    ASSERT_TRUE(setstat) << setstat.error().message;
}

TEST(SftpCodec, RejectsTruncatedFields) {
    struct Case {
        const char* what;
        std::string body;
    };
    // Each body stops before something its type or its own counts promise. The cut extension name,
    // for example, announces 30 bytes but is followed by just 9, the four length bytes and the
    // five letters of the inner string. The last row claims 0xffffffff pairs with none behind it,
    // so the count alone must not be believed.
    std::vector<Case> cases = {
        {"empty", ""},
        {"no id", std::string(1, '\x03')},
        {"string longer than packet", PacketBuilder(PacketType::Stat, 1).u32(1000).packet().substr(4)},
        {"read without length", PacketBuilder(PacketType::Read, 1).str("1").u64(0).packet().substr(4)},
        {"open without attrs", PacketBuilder(PacketType::Open, 1).str("/a").u32(1).packet().substr(4)},
        {"attrs size flag without size", PacketBuilder(PacketType::Setstat, 1).str("/a").u32(1).packet().substr(4)},
        {"extension name cut short", PacketBuilder(PacketType::Extended, 1).u32(30).str("fsync").packet().substr(4)},
        {"posix-rename without target", PacketBuilder(PacketType::Extended, 1).str("posix-rename@openssh.com").str("/a").packet().substr(4)},
        {"fsync without handle", PacketBuilder(PacketType::Extended, 1).str("fsync@openssh.com").packet().substr(4)},
        {"extended count beyond data", PacketBuilder(PacketType::Setstat, 1).str("/a").u32(0x80000000u).u32(0xffffffffu).packet().substr(4)},
    };
    for (const auto& c : cases) EXPECT_FALSE(DecodePacket(c.body)) << c.what;
}

TEST(SftpFramer, SplitsStreamAndBoundsLength) {
    PacketFramer framer;
    // The first packet takes 4 + 5 = 9 bytes, so the eight single-byte steps below stop one short
    // of it. Its body contains zero bytes and therefore needs the explicit length of 5.
    std::string two = withLength(std::string("\x01\x00\x00\x00\x03", 5)) + withLength("ab");
    // Byte by byte: nothing until a whole packet is there.
    for (size_t i = 0; i < 8; ++i) {
        framer.Append(two.substr(i, 1));
        // Waiting for more bytes is a success with an empty view. That cannot be mistaken for a
        // packet, because a length of zero is refused as an error.
        auto next = framer.Next();
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->empty());
    }
    framer.Append(two.substr(8));
    auto first = framer.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 5u);
    // Consume moves past the packet just returned, so that the next call can yield the second one,
    // whose bytes came in the same Append.
    framer.Consume();
    auto second = framer.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "ab");
    framer.Consume();
    EXPECT_TRUE(framer.Empty());

    struct Case {
        uint32_t length;
        bool ok;
    };
    // Only the four header bytes are fed in, so the verdict rests on the length alone, before any
    // body arrives. Lengths from 1 to kMaxPacketLength pass, both ends included.
    for (auto c : {Case{0, false}, Case{1, true}, Case{kMaxPacketLength, true}, Case{kMaxPacketLength + 1, false},
                   Case{0xffffffffu, false}}) {
        PacketFramer f;
        std::string header;
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(c.length >> shift));
        f.Append(header);
        auto next = f.Next();
        EXPECT_EQ(next.has_value(), c.ok) << c.length;
    }
}

TEST(SftpCodec, EncodesRepliesWithLengthsAndCounts) {
    std::string out;
    EncodeVersion(out);
    EncodeStatus(out, 5, StatusCode::NoSuchFile, "file does not exist");
    NameWriter names(out, 6);
    names.Add("a", "long a", Attributes{});
    names.Add("b", "long b", Attributes{.flags = AttrFlag::Size, .size = 9});
    // Finish ends the NAME reply before the next reply is started in the same buffer.
    names.Finish();
    // Room for 100 bytes is reserved and the data is written in place, then FinishData cuts the
    // reply down to the 3 bytes really there. dataAt is an offset into the string and not a
    // pointer, so it is added to out.data() at the moment of use.
    auto reply = BeginData(out, 7, 100);
    std::fill_n(out.data() + reply.dataAt, 3, 'z');
    FinishData(out, reply, 3);

    auto replies = sftptest::DecodeReplies(out);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].version, 3u);
    // The comparison includes the order, so adding, dropping or moving an announced extension
    // changes this list too.
    const std::vector<std::pair<std::string, std::string>> announced = {
        {"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"}, {"fstatvfs@openssh.com", "2"},
        {"hardlink@openssh.com", "1"},     {"fsync@openssh.com", "1"},   {"limits@openssh.com", "1"},
    };
    EXPECT_EQ(replies[0].extensions, announced);
    EXPECT_EQ(replies[1].code, 2u);
    EXPECT_EQ(replies[1].message, "file does not exist");
    ASSERT_EQ(replies[2].names.size(), 2u);
    EXPECT_EQ(replies[2].names[1].attrs.size, 9u);
    EXPECT_EQ(replies[3].data, "zzz");
}

TEST(SftpLongName, ModeWords) {
    struct Case {
        uint32_t mode;
        const char* word;
    };
    // A special bit takes the place of an execute letter: lower case when execute is set as well,
    // upper case when it is not. Thus setuid with 0755 gives rws and with 0644 gives rwS. A mode
    // without type bits is shown as a plain file.
    for (auto c : {Case{S_IFDIR | 0755, "drwxr-xr-x"}, Case{S_IFREG | 0644, "-rw-r--r--"}, Case{S_IFLNK | 0777, "lrwxrwxrwx"},
                   Case{S_IFREG | S_ISUID | 0755, "-rwsr-xr-x"}, Case{S_IFREG | S_ISUID | 0644, "-rwSr--r--"},
                   Case{S_IFREG | S_ISGID | 0750, "-rwxr-s---"}, Case{S_IFDIR | S_ISVTX | 0777, "drwxrwxrwt"},
                   Case{S_IFDIR | S_ISVTX | 0776, "drwxrwxrwT"}, Case{S_IFIFO | 0600, "prw-------"},
                   Case{S_IFSOCK | 0600, "srw-------"}, Case{S_IFCHR | 0600, "crw-------"}, Case{S_IFBLK | 0600, "brw-------"},
                   Case{0644, "-rw-r--r--"}})
        EXPECT_EQ(ModeWord(c.mode), c.word) << std::oct << c.mode;
}

TEST(SftpLongName, RecentShowsTimeOldShowsYear) {
    using namespace std::chrono;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The current time is passed in and the zone is fixed above, so the expected dates hold on any
    // machine.
    auto now = sys_days(2026y / 6 / 15) + hours(12);
    tolvane::fs::FileInfo file{"report.txt", 1234, S_IFREG | 0644, sys_days(2026y / 6 / 1) + hours(9) + minutes(5), false};
    EXPECT_EQ(LongName(file, now), "-rw-r--r--    1 root     root         1234 Jun  1 09:05 report.txt");

    // 4381 hours are 182 days and 13 hours, one hour more than half a year of 4380. That leads
    // from 15 June 12:00 back to 14 December 23:00, and the year replaces the clock time.
    tolvane::fs::FileInfo old{"old", 0, S_IFDIR | 0755, now - hours(4381), true};
    EXPECT_EQ(LongName(old, now), "drwxr-xr-x    0 root     root            0 Dec 14  2025 old");

    // Exactly half a year back still counts as recent; later times do too.
    tolvane::fs::FileInfo edge{"e", 1, S_IFREG | 0600, now - hours(4380), false};
    // 4380 hours before noon on 15 June is midnight on 15 December, hence the 00:00.
    EXPECT_NE(LongName(edge, now).find(" 00:00 e"), std::string::npos) << LongName(edge, now);
    // 400 days ahead is further off than half a year, so a test on the plain distance in either
    // direction would wrongly show the year.
    tolvane::fs::FileInfo future{"f", 1, S_IFREG | 0600, now + hours(24 * 400), false};
    EXPECT_NE(LongName(future, now).find(":"), std::string::npos);
}

TEST(SftpAttributes, FromFileInfo) {
    using namespace std::chrono;
    tolvane::fs::FileInfo info{"x", 77, S_IFREG | S_ISGID | 0640, sys_seconds(seconds(1700000000)), false};
    // The file info carries a single time, which fills both atime and mtime because one flag
    // covers the pair. The permissions keep the file type and setgid bits.
    auto a = AttributesOf(info);
    EXPECT_EQ(a.flags, AttrFlag::Size | AttrFlag::Permissions | AttrFlag::AcModTime);
    EXPECT_EQ(a.size, 77u);
    EXPECT_EQ(a.permissions, static_cast<uint32_t>(S_IFREG | S_ISGID | 0640));
    EXPECT_EQ(a.mtime, 1700000000u);
    EXPECT_EQ(a.atime, 1700000000u);
}

}  // namespace
