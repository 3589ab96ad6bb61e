#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "web/zip_stream.h"

namespace tolvane::web {
namespace {

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

uint64_t le64(const std::string& s, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}

// An entry past 4 GiB streams through a bounded buffer and gets the zip64 records that
// let unpackers read its true size.
TEST(ZipStream, EntryLargerThanFourGiBUsesZip64) {
    constexpr int64_t kSize = (int64_t{4} << 30) + 12345;
    auto zip = ZipStream::Open();
    ASSERT_TRUE(zip.has_value()) << zip.error().message;
    ZipStream& stream = **zip;
    ASSERT_TRUE(stream.BeginEntry("big.bin", false, kSize, 0, 0644).has_value());
    const std::string chunk(1 << 20, '\0');
    uint64_t total = stream.Output().size();
    size_t largestPending = 0;
    stream.Output().clear();
    for (int64_t left = kSize; left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        ASSERT_TRUE(stream.Write(std::string_view(chunk.data(), n)).has_value());
        left -= static_cast<int64_t>(n);
        largestPending = std::max(largestPending, stream.Output().size());
        total += stream.Output().size();
        stream.Output().clear();
    }
    ASSERT_TRUE(stream.Finish().has_value());
    std::string tail = stream.Output();
    total += tail.size();
    EXPECT_LE(largestPending, 2 * chunk.size());
    EXPECT_GT(total, static_cast<uint64_t>(kSize));

    // End of central directory record, then the zip64 locator and record before it.
    ASSERT_GE(tail.size(), 22u + 20u + 56u);
    size_t eocd = tail.size() - 22;
    EXPECT_EQ(le32(tail, eocd), 0x06054b50u);
    size_t locator = eocd - 20;
    EXPECT_EQ(le32(tail, locator), 0x07064b50u);
    size_t record = locator - 56;
    EXPECT_EQ(le32(tail, record), 0x06064b50u);
    EXPECT_EQ(le64(tail, record + 32), 1u);  // entries in the archive
    // The central directory entry carries the real size in its zip64 extra field.
    EXPECT_NE(tail.find(std::string("big.bin")), std::string::npos);
    bool sizeFound = false;
    for (size_t i = 0; i + 8 <= tail.size(); ++i)
        if (le64(tail, i) == static_cast<uint64_t>(kSize)) sizeFound = true;
    EXPECT_TRUE(sizeFound);
}

}  // namespace
}  // namespace tolvane::web
