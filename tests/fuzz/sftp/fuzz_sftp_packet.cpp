// Feeds arbitrary client bytes to the SFTP framer, the packet decoder and the request server
// (over an in-memory file tree, so nothing touches the disk).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sftp/protocol.h"
#include "sftp/request_server.h"

namespace {

using namespace tolvane;
using namespace tolvane::sftp;

// The in-memory files hold at most this much, so a write far out is refused, not allocated.
constexpr int64_t kMaxFakeFileSize = 1 << 20;

// Every file reads as the same 70000 bytes, whatever its path. A read of 100 bytes at offset 69990
// returns 10, and one at 70000 or beyond returns 0. The negative check comes first because the
// cast to unsigned would distort such an offset.
class MemoryReader final : public ReaderAt {
public:
    Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) override {
        static const std::string content(70000, 'r');
        if (offset < 0 || static_cast<uint64_t>(offset) >= content.size()) return 0;
        size_t n = std::min(buffer.size(), content.size() - static_cast<size_t>(offset));
        std::copy_n(content.data() + offset, n, buffer.data());
        return n;
    }
    Result<void> Close() override { return {}; }
};

class MemoryWriter final : public WriterAt {
public:
    Result<void> WriteAt(std::string_view data, int64_t offset) override {
        // Compares the size with the room left instead of adding it to the offset, which could
        // overflow for an offset near the int64 limit. At offset 1048570 six bytes still fit and
        // seven are refused.
        if (offset < 0 || offset > kMaxFakeFileSize || static_cast<int64_t>(data.size()) > kMaxFakeFileSize - offset)
            return core::Fail("file too large");
        // Grows only when the write ends past the current content; a gap before the offset is
        // filled with zero bytes, and a write inside the content leaves the length alone.
        if (content_.size() < static_cast<size_t>(offset) + data.size()) content_.resize(static_cast<size_t>(offset) + data.size());
        std::copy(data.begin(), data.end(), content_.begin() + offset);
        return {};
    }
    Result<void> Close() override { return {}; }

private:
    std::string content_;
};

class MemoryLister final : public ListerAt {
public:
    explicit MemoryLister(size_t count) {
        for (size_t i = 0; i < count; ++i) entries_.push_back(fs::FileInfo{"e" + std::to_string(i), 1, 0100644, {}, false});
    }
    // Copies at most one page and reports whether it reached the last entry. With 150 entries and
    // a page of 100, offset 0 yields 100 and false, offset 100 yields 50 and true; an offset
    // outside the list yields an empty final page.
    Result<ListPage> ListAt(std::span<fs::FileInfo> page, int64_t offset) override {
        if (offset < 0 || static_cast<size_t>(offset) >= entries_.size()) return ListPage{0, true};
        size_t n = std::min(page.size(), entries_.size() - static_cast<size_t>(offset));
        std::copy_n(entries_.begin() + offset, n, page.begin());
        return ListPage{n, static_cast<size_t>(offset) + n == entries_.size()};
    }

private:
    std::vector<fs::FileInfo> entries_;
};

// Answers depend only on the arguments and never on earlier calls, so an input replays
// identically. Nothing written can be read back, as each OpenWrite starts an empty writer.
class MemoryHandlers final : public Handlers {
public:
    explicit MemoryHandlers(bool canWrite) : canWrite_(canWrite) {}
    bool CanWrite() const override { return canWrite_; }
    Result<std::unique_ptr<ReaderAt>> OpenRead(const std::string& path) override {
        // The path's length decides, so inputs reach both outcomes: "/a" exists, while "/ab" and
        // the empty path do not. Stat uses the same test and therefore agrees with OpenRead.
        if (path.size() % 3 == 0) return core::Fail(core::ErrorKind::not_found, "file does not exist");
        return std::make_unique<MemoryReader>();
    }
    Result<std::unique_ptr<WriterAt>> OpenWrite(const std::string&, uint32_t) override {
        return std::make_unique<MemoryWriter>();
    }
    Result<std::unique_ptr<ListerAt>> OpenDir(const std::string&) override { return std::make_unique<MemoryLister>(150); }
    Result<fs::FileInfo> Stat(const std::string& path) override {
        if (path.size() % 3 == 0) return core::Fail(core::ErrorKind::not_found, "file does not exist");
        return fs::FileInfo{"e", 1, 0100644, {}, false};
    }
    Result<void> Mkdir(const std::string&) override { return {}; }
    Result<void> Rmdir(const std::string&) override { return {}; }
    Result<void> Remove(const std::string&) override { return {}; }
    Result<void> Rename(const std::string&, const std::string& to) override {
        if (to.empty()) return core::Fail("empty target");
        return {};
    }
    Result<void> Link(const std::string&, const std::string& to) override {
        if (to.empty()) return core::Fail("empty target");
        return {};
    }
    Result<void> Setstat(const std::string&, const Attributes&) override { return {}; }
    Result<fs::FileSystemStats> StatVFS(const std::string& path) override {
        // Fails on even lengths, a different split from Stat, so a path such as "/a" can be found
        // there and still fail here.
        if (path.size() % 2 == 0) return core::Fail(core::ErrorKind::not_found, "file does not exist");
        return fs::FileSystemStats{.BlockSize = 4096, .FragmentSize = 4096, .Blocks = 100};
    }

private:
    bool canWrite_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // The decoder on the raw bytes as one packet body.
    (void)DecodePacket(input);

    // The whole session: INIT first, then the input as the client's stream, fed in two parts
    // so that packets also straddle reads.
    // Odd inputs play an account that may not write.
    MemoryHandlers handlers(size % 2 == 0);
    RequestServer server(handlers);
    server.SetMaxHandles(64);
    // The explicit length is needed because the literal begins with a NUL byte and would otherwise
    // give an empty string. Four bytes announce a body of 5: type 1, then version 3 in four bytes.
    std::string init("\0\0\0\x05\x01\0\0\0\x03", 9);
    std::string out;
    // Hands bytes over as a socket read would, by filling the server's own buffer and committing
    // the count, then processes until nothing is pending. False means that Process ended the
    // session.
    auto feed = [&](std::string_view bytes) {
        auto room = server.ReadBuffer(bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.begin());
        server.Commit(bytes.size());
        // The cap bounds the time one input can take; clearing out each round keeps replies from
        // piling up.
        for (int round = 0; round < 1000; ++round) {
            out.clear();
            if (!server.Process(out, 64 * 1024)) return false;
            if (!server.HasPending()) break;
        }
        return true;
    };
    if (!feed(init)) return 0;
    // An input of 7 bytes is split into 3 and 4; one of a single byte feeds an empty part first.
    size_t half = size / 2;
    // The second part is sent only if the session survived the first.
    if (feed(input.substr(0, half))) feed(input.substr(half));
    server.Close();
    return 0;
}
