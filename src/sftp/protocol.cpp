/*
 * Turns SFTP version 3 bytes into requests and appends reply packets to a caller's string.
 * PacketFramer buffers stream bytes and hands out one packet body at a time; DecodePacket walks
 * that body with FieldReader and returns a Packet whose views point into the framer's buffer, so a
 * request must be finished before Consume and the next Prepare. For replies, beginPacket reserves
 * the length field, the put helpers append big-endian fields, and endPacket fills the length in.
 * The last functions turn file information into wire attributes and listing text.
 */
#include "sftp/protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tolvane::sftp {

namespace {

using core::ErrorKind;
using core::Fail;

// Size of the length field before a packet. The length it holds counts the type byte and what
// follows, but not these four bytes.
constexpr size_t kLengthSize = 4;
// Reads of the stream go into at least this much free room, so a bulk transfer fills
// the buffer in few large steps.
constexpr size_t kMinReadRoom = 64 * 1024;

// Reads big-endian fields from a packet body; every read checks what is left.
class FieldReader {
public:
    // Keeps only a view: the body's bytes must outlive the reader and the strings it hands out.
    explicit FieldReader(std::string_view body) : rest_(body) {}

    // The read methods return false when the body is too short. Some have moved on by then, such
    // as string() past its length field, so a reader is of no further use after a failure.
    bool u8(uint8_t& v) {
        if (rest_.empty()) return false;
        v = static_cast<uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return true;
    }
    bool u32(uint32_t& v) {
        if (rest_.size() < 4) return false;
        // Unsigned bytes keep values from 0x80 up from being sign-extended: 00 00 01 02 gives 258,
        // and a last byte of FF adds 255, not -1.
        const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
        v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        rest_.remove_prefix(4);
        return true;
    }
    bool u64(uint64_t& v) {
        uint32_t hi = 0, lo = 0;
        // Checks for all eight bytes at once, so the two u32 calls below cannot fail and need no
        // test.
        if (rest_.size() < 8) return false;
        u32(hi);
        u32(lo);
        v = (uint64_t{hi} << 32) | lo;
        return true;
    }
    // The view aliases the packet. A length of zero succeeds with an empty view, so an empty path
    // or handle passes decoding and is left to the request's handler.
    bool string(std::string_view& v) {
        uint32_t n = 0;
        // u32 has already removed the length, so n is compared with the bytes after it: with 3
        // left, a length of 4 fails and a length of 3 takes them all.
        if (!u32(n) || n > rest_.size()) return false;
        v = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    // Each flag bit decides whether its field is on the wire at all. With flags 0x05, a u64 size
    // is followed directly by the u32 permissions, twelve bytes in total. Fields without a flag
    // keep their defaults.
    bool attrs(Attributes& a) {
        if (!u32(a.flags)) return false;
        if ((a.flags & AttrFlag::Size) && !u64(a.size)) return false;
        if ((a.flags & AttrFlag::UidGid) && !(u32(a.uid) && u32(a.gid))) return false;
        if ((a.flags & AttrFlag::Permissions) && !u32(a.permissions)) return false;
        if ((a.flags & AttrFlag::AcModTime) && !(u32(a.atime) && u32(a.mtime))) return false;
        if (a.flags & AttrFlag::Extended) {
            uint32_t count = 0;
            if (!u32(count)) return false;
            // Each pair takes at least eight bytes, so the packet bounds the loop.
            for (uint32_t i = 0; i < count; ++i) {
                // Pairs are checked for length and then dropped; Attributes has no place for them,
                // though the Extended bit stays set in flags.
                std::string_view type, data;
                if (!string(type) || !string(data)) return false;
            }
        }
        return true;
    }

private:
    std::string_view rest_;
};

void putU32(std::string& out, uint32_t v) {
    // The casts keep the low eight bits of each shifted value, so 258 becomes 00 00 01 02.
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
}
void putU64(std::string& out, uint64_t v) {
    putU32(out, static_cast<uint32_t>(v >> 32));
    putU32(out, static_cast<uint32_t>(v));
}
void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void putString(std::string& out, std::string_view s) {
    putU32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}
void putAttrs(std::string& out, const Attributes& a) {
    // The Extended bit is masked out because no pairs are written here: sending it would make the
    // client look for a count that is not there.
    uint32_t flags = a.flags & (AttrFlag::Size | AttrFlag::UidGid | AttrFlag::Permissions | AttrFlag::AcModTime);
    putU32(out, flags);
    if (flags & AttrFlag::Size) putU64(out, a.size);
    if (flags & AttrFlag::UidGid) {
        putU32(out, a.uid);
        putU32(out, a.gid);
    }
    if (flags & AttrFlag::Permissions) putU32(out, a.permissions);
    if (flags & AttrFlag::AcModTime) {
        putU32(out, a.atime);
        putU32(out, a.mtime);
    }
}
void setU32At(std::string& out, size_t at, uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

// Starts a packet: room for the length, then the type. Returns where the length goes.
size_t beginPacket(std::string& out, PacketType type) {
    // An offset rather than a pointer, as later appends may reallocate the string. It need not be
    // zero: several replies can share one buffer.
    size_t start = out.size();
    putU32(out, 0);
    putU8(out, static_cast<uint8_t>(type));
    return start;
}
void endPacket(std::string& out, size_t start) {
    // Everything appended since start counts as this packet, so packets must be built one after
    // the other, not nested. A HANDLE reply for handle "7" takes 4 + 1 + 4 + 4 + 1 = 14 bytes, and
    // the length stored is 10.
    setU32At(out, start, static_cast<uint32_t>(out.size() - start - kLengthSize));
}

// The extensions served, with the version VERSION announces for each, in its order.
struct ExtensionRow {
    ExtendedRequest request;
    std::string_view name;
    std::string_view version;
};
// EncodeVersion announces from this table and extendedRequest recognises by it, so the two cannot
// drift apart. A new row also needs its fields read in DecodePacket's inner switch and a handler
// in RequestServer::rowFor.
constexpr ExtensionRow kExtensions[] = {
    {ExtendedRequest::PosixRename, Extension::PosixRename, "1"}, {ExtendedRequest::Statvfs, Extension::Statvfs, "2"},
    {ExtendedRequest::Fstatvfs, Extension::Fstatvfs, "2"},       {ExtendedRequest::Hardlink, Extension::Hardlink, "1"},
    {ExtendedRequest::Fsync, Extension::Fsync, "1"},             {ExtendedRequest::Limits, Extension::Limits, "1"},
};

// Names must match exactly. Unknown is not a decoding error: the request still carries an id and
// can be refused by it.
ExtendedRequest extendedRequest(std::string_view name) {
    for (const auto& row : kExtensions)
        if (row.name == name) return row.request;
    return ExtendedRequest::Unknown;
}

Result<Packet> malformed(PacketType type) {
    return Fail(ErrorKind::invalid_argument, fmt::format("malformed packet of type {}", static_cast<unsigned>(type)));
}

}  // namespace

// The && chains below run left to right, in wire order, and stop at the first field that does not
// fit; the partly filled Packet is then dropped for an error.
Result<Packet> DecodePacket(std::string_view body) {
    FieldReader r(body);
    Packet p;
    uint8_t type = 0;
    if (!r.u8(type)) return Fail(ErrorKind::invalid_argument, "empty packet");
    p.type = static_cast<PacketType>(type);
    // Type and id come first in each request, so a body under five bytes fails by this point
    // whatever its type. For INIT the same four bytes hold the client's protocol version.
    if (!r.u32(p.id)) return malformed(p.type);

    bool ok = true;
    switch (p.type) {
        case PacketType::Init:
            break;  // extension pairs, if any, are ignored
        case PacketType::Open:
            ok = r.string(p.path) && r.u32(p.pflags) && r.attrs(p.attrs);
            break;
        case PacketType::Close:
        case PacketType::Fstat:
        case PacketType::Readdir:
            ok = r.string(p.handle);
            break;
        case PacketType::Read:
            ok = r.string(p.handle) && r.u64(p.offset) && r.u32(p.length);
            break;
        case PacketType::Write:
            ok = r.string(p.handle) && r.u64(p.offset) && r.string(p.data);
            break;
        case PacketType::Lstat:
        case PacketType::Stat:
        case PacketType::Opendir:
        case PacketType::Remove:
        case PacketType::Rmdir:
        case PacketType::Realpath:
        case PacketType::Readlink:
            ok = r.string(p.path);
            break;
        case PacketType::Setstat:
        case PacketType::Mkdir:
            ok = r.string(p.path) && r.attrs(p.attrs);
            break;
        case PacketType::Fsetstat:
            ok = r.string(p.handle) && r.attrs(p.attrs);
            break;
        case PacketType::Rename:
        case PacketType::Symlink:
            ok = r.string(p.path) && r.string(p.target);
            break;
        case PacketType::Extended:
            // The name is read first because it alone says which fields follow. If it does not
            // fit, the break below leaves the outer switch with ok false.
            ok = r.string(p.extension);
            if (!ok) break;
            p.extended = extendedRequest(p.extension);
            switch (p.extended) {
                case ExtendedRequest::PosixRename:
                case ExtendedRequest::Hardlink: ok = r.string(p.path) && r.string(p.target); break;
                case ExtendedRequest::Statvfs: ok = r.string(p.path); break;
                case ExtendedRequest::Fstatvfs:
                case ExtendedRequest::Fsync: ok = r.string(p.handle); break;
                case ExtendedRequest::Limits:
                case ExtendedRequest::Unknown: break;  // the fields of other extensions are left for the caller to refuse
            }
            break;
        default:
            break;  // answered as unsupported by the caller
    }
    if (!ok) return malformed(p.type);
    return p;
}

// Tries the cheapest way first: restart at the front when the buffer is empty, slide the unread
// bytes down when that frees enough, otherwise allocate. Unread data is kept, but it may move, so
// views from Next() must not be used afterwards.
std::span<char> PacketFramer::Prepare(size_t atLeast) {
    atLeast = std::max(atLeast, kMinReadRoom);
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - end_ < atLeast) {
        size_t used = end_ - begin_;
        if (capacity_ - used >= atLeast) {
            // Enough room once what is left moves to the front.
            std::memmove(buffer_.get(), buffer_.get() + begin_, used);
        } else {
            // At least doubling keeps repeated growth from copying the same bytes again and again.
            // With capacity 65536, 10 bytes used and 65536 wanted, the new size is max(65546,
            // 131072) = 131072.
            size_t capacity = std::max(used + atLeast, capacity_ * 2);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            // On the first call there is no old buffer, and used is 0.
            if (used > 0) std::memcpy(grown.get(), buffer_.get() + begin_, used);
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
        begin_ = 0;
        end_ = used;
    }
    return {buffer_.get() + end_, capacity_ - end_};
}

// The clamp keeps end_ inside the buffer even if written exceeds the room Prepare offered.
void PacketFramer::Commit(size_t written) { end_ += std::min(written, capacity_ - end_); }

void PacketFramer::Append(std::string_view bytes) {
    // bytes must not point into this framer's own buffer, which Prepare may move or replace.
    auto room = Prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    Commit(bytes.size());
}

// Looks without taking: until Consume, a repeated call returns the same packet, so
// RequestServer::HasPending can probe and Process can read it again. An empty view can only mean
// "wait", because a declared length of zero is an error.
Result<std::string_view> PacketFramer::Next() {
    pending_ = 0;
    size_t available = end_ - begin_;
    if (available < kLengthSize) return std::string_view{};
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
    uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    // SECURITY: the declared length is checked before anything is buffered for it, so no
    // request can make the session hold more than one bounded packet.
    if (length == 0) return Fail(ErrorKind::invalid_argument, "packet of length 0");
    if (length > kMaxPacketLength)
        return Fail(ErrorKind::invalid_argument, fmt::format("packet too long: {} bytes (limit {})", length, kMaxPacketLength));
    // The size test above keeps this subtraction from wrapping. For a declared length of 9, 13
    // buffered bytes are enough (13 - 4 = 9); with 12 the packet waits.
    if (available - kLengthSize < length) return std::string_view{};
    pending_ = kLengthSize + length;
    return std::string_view(buffer_.get() + begin_ + kLengthSize, length);
}

// Has no effect when the last Next() gave no packet, since pending_ is 0 then.
void PacketFramer::Consume() {
    begin_ += pending_;
    pending_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
}

// VERSION carries no request id: the version number stands in its place.
void EncodeVersion(std::string& out) {
    size_t start = beginPacket(out, PacketType::Version);
    putU32(out, kProtocolVersion);
    for (const auto& extension : kExtensions) {
        putString(out, extension.name);
        putString(out, extension.version);
    }
    endPacket(out, start);
}

// For the message "EOF" the packet length is 1 + 4 + 4 + 4 + 3 + 4 = 20.
void EncodeStatus(std::string& out, uint32_t id, StatusCode code, std::string_view message) {
    size_t start = beginPacket(out, PacketType::Status);
    putU32(out, id);
    putU32(out, static_cast<uint32_t>(code));
    putString(out, message);
    putString(out, "");  // language tag
    endPacket(out, start);
}

void EncodeHandle(std::string& out, uint32_t id, std::string_view handle) {
    size_t start = beginPacket(out, PacketType::Handle);
    putU32(out, id);
    putString(out, handle);
    endPacket(out, start);
}

void EncodeAttrs(std::string& out, uint32_t id, const Attributes& attrs) {
    size_t start = beginPacket(out, PacketType::Attrs);
    putU32(out, id);
    putAttrs(out, attrs);
    endPacket(out, start);
}

void EncodeStatvfs(std::string& out, uint32_t id, const fs::FileSystemStats& stats) {
    size_t start = beginPacket(out, PacketType::ExtendedReply);
    putU32(out, id);
    // The order is the wire format, as the values carry no tags. The braced list compiles only
    // while the members share one type.
    for (uint64_t v : {stats.BlockSize, stats.FragmentSize, stats.Blocks, stats.FreeBlocks, stats.AvailBlocks,
                       stats.Files, stats.FreeFiles, stats.AvailFiles, stats.FileSystemID, stats.Flags, stats.NameMax})
        putU64(out, v);
    endPacket(out, start);
}

void EncodeLimits(std::string& out, uint32_t id, const Limits& limits) {
    size_t start = beginPacket(out, PacketType::ExtendedReply);
    putU32(out, id);
    for (uint64_t v : {limits.maxPacketLength, limits.maxReadLength, limits.maxWriteLength, limits.maxOpenHandles})
        putU64(out, v);
    endPacket(out, start);
}

// The constructor already appends the packet head. out must outlive the writer, and nothing else
// may be appended to it until Finish.
NameWriter::NameWriter(std::string& out, uint32_t id) : out_(out), start_(beginPacket(out, PacketType::Name)) {
    putU32(out_, id);
    putU32(out_, 0);  // count, filled in by Finish
}

void NameWriter::Add(std::string_view name, std::string_view longName, const Attributes& attrs) {
    putString(out_, name);
    putString(out_, longName);
    putAttrs(out_, attrs);
    ++count_;
}

void NameWriter::Finish() {
    // The count sits after length (4), type (1) and id (4), at start_ + 9. Until this runs, both
    // count and packet length are still 0 on the wire.
    setU32At(out_, start_ + kLengthSize + 1 + 4, count_);
    endPacket(out_, start_);
}

// The head takes 13 bytes: length 4, type 1, id 4, data length 4. In an empty out, dataAt is
// therefore 13.
DataReply BeginData(std::string& out, uint32_t id, size_t capacity) {
    DataReply reply;
    reply.start = beginPacket(out, PacketType::Data);
    putU32(out, id);
    putU32(out, 0);  // data length, set by FinishData
    reply.dataAt = out.size();
    out.resize(reply.dataAt + capacity);
    return reply;
}

// used must not exceed the capacity given to BeginData, or resize would add zero bytes as if they
// were data. With start 0 and 100 bytes used, out ends at 113, the data length is 100 and the
// packet length 109.
void FinishData(std::string& out, const DataReply& reply, size_t used) {
    out.resize(reply.dataAt + used);
    setU32At(out, reply.dataAt - 4, static_cast<uint32_t>(used));
    endPacket(out, reply.start);
}

Attributes AttributesOf(const fs::FileInfo& info) {
    Attributes a;
    a.flags = AttrFlag::Size | AttrFlag::Permissions | AttrFlag::AcModTime;
    // A negative size would turn into a huge unsigned number, so it is sent as 0.
    a.size = static_cast<uint64_t>(std::max<int64_t>(info.Size, 0));
    // Keeps the file type, the set-id and sticky bits and the rwx bits: 0100644 passes unchanged.
    a.permissions = info.Mode & (S_IFMT | 07777);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(info.ModTime.time_since_epoch()).count();
    a.atime = a.mtime = static_cast<uint32_t>(seconds);
    return a;
}

std::string ModeWord(uint32_t mode) {
    std::string word(10, '-');
    // Regular files, and types without a case here, keep the dash.
    switch (mode & S_IFMT) {
        case S_IFDIR: word[0] = 'd'; break;
        case S_IFLNK: word[0] = 'l'; break;
        case S_IFBLK: word[0] = 'b'; break;
        case S_IFCHR: word[0] = 'c'; break;
        case S_IFSOCK: word[0] = 's'; break;
        case S_IFIFO: word[0] = 'p'; break;
        default: break;
    }
    static constexpr std::array<char, 3> kLetters{'r', 'w', 'x'};
    // Bit 0400 >> i belongs to position 1 + i, and i % 3 picks the letter: i = 4 tests 0020, the
    // group's write bit, and puts 'w' at position 5.
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i)) word[static_cast<size_t>(1 + i)] = kLetters[static_cast<size_t>(i % 3)];
    // These bits share the place of an execute letter, so they must come after the loop that sets
    // it. A capital says that execute is off: a file with 04755 gives "-rwsr-xr-x", one with 04644
    // gives "-rwSr--r--".
    auto special = [&](uint32_t bit, size_t at, char set, char unset) {
        if (mode & bit) word[at] = word[at] == 'x' ? set : unset;
    };
    special(S_ISUID, 3, 's', 'S');
    special(S_ISGID, 6, 's', 'S');
    special(S_ISVTX, 9, 't', 'T');
    return word;
}

std::string LongName(const fs::FileInfo& info, std::chrono::system_clock::time_point now) {
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(info.ModTime);
    std::tm local{};
    // The reentrant form fills a local struct, where localtime would share one between threads.
    // The columns show the server's time zone.
    localtime_r(&t, &local);
    // Entries modified within the last half year (or in the future) show the time of day.
    constexpr auto kHalfYear = std::chrono::hours(4380);
    std::string timeOrYear = info.ModTime >= now - kHalfYear ? fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min)
                                                             : fmt::format("{}", local.tm_year + 1900);
    // The link count and the two "root" columns are fixed values, not facts about the file.
    int links = info.IsDir ? 0 : 1;
    return fmt::format("{} {:>4} {:<8} {:<8} {:>8} {} {:>2} {:>5} {}", ModeWord(info.Mode), links, "root", "root", info.Size,
                       kMonths[static_cast<size_t>(local.tm_mon) % 12], local.tm_mday, timeOrYear, info.Name);
}

}  // namespace tolvane::sftp
