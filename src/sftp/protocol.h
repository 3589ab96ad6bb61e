#pragma once
// The SFTP version 3 wire codec: packet framing, request decoding and reply encoding.
// Nothing here touches a file or a socket, so it can be fed bytes directly.

#include <chrono>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "fs/file_system.h"

namespace tolvane::sftp {

using core::Result;

// Limits of the wire, in one place.
inline constexpr uint32_t kProtocolVersion = 3;
// The largest request accepted: a 256 KiB payload plus room for its header fields. A declared
// length above it (or of zero) ends the session before anything is allocated for it.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024 + 1024;
// The most bytes one READ reply carries, whatever the request asks for.
inline constexpr uint32_t kMaxReadLength = 32768;
// Entries handed out per READDIR reply.
inline constexpr size_t kReadDirPageSize = 100;
// The most data one WRITE may carry: what fits in the largest request beside its header.
inline constexpr uint32_t kMaxWriteLength = 256 * 1024;

// Extensions announced in VERSION, each with its version text, and served as EXTENDED requests.
namespace Extension {
inline constexpr std::string_view PosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view Statvfs = "statvfs@openssh.com";
inline constexpr std::string_view Fstatvfs = "fstatvfs@openssh.com";
inline constexpr std::string_view Hardlink = "hardlink@openssh.com";
inline constexpr std::string_view Fsync = "fsync@openssh.com";
inline constexpr std::string_view Limits = "limits@openssh.com";
}  // namespace Extension

// Which of those an EXTENDED request names; Unknown for any other name.
enum class ExtendedRequest : uint8_t { Unknown, PosixRename, Statvfs, Fstatvfs, Hardlink, Fsync, Limits };

enum class PacketType : uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    Setstat = 9,
    Fsetstat = 10,
    Opendir = 11,
    Readdir = 12,
    Remove = 13,
    Mkdir = 14,
    Rmdir = 15,
    Realpath = 16,
    Stat = 17,
    Rename = 18,
    Readlink = 19,
    Symlink = 20,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};

enum class StatusCode : uint32_t {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
};

// Open flags of an OPEN request (pflags).
namespace OpenFlag {
inline constexpr uint32_t Read = 0x01;
inline constexpr uint32_t Write = 0x02;
inline constexpr uint32_t Append = 0x04;
inline constexpr uint32_t Creat = 0x08;
inline constexpr uint32_t Trunc = 0x10;
inline constexpr uint32_t Excl = 0x20;
}  // namespace OpenFlag

// Attribute flags of version 3.
namespace AttrFlag {
inline constexpr uint32_t Size = 0x01;
inline constexpr uint32_t UidGid = 0x02;
inline constexpr uint32_t Permissions = 0x04;
inline constexpr uint32_t AcModTime = 0x08;
inline constexpr uint32_t Extended = 0x80000000;
}  // namespace AttrFlag

// Attributes as they travel; only the fields named in `flags` are meaningful.
struct Attributes {
    uint32_t flags = 0;
    uint64_t size = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t permissions = 0;
    uint32_t atime = 0;
    uint32_t mtime = 0;
};

// One decoded request. Strings point into the packet it was decoded from.
struct Packet {
    PacketType type{};
    uint32_t id = 0;          // request id (the version for INIT)
    std::string_view path;    // path of path requests; old path of RENAME; link path of SYMLINK
    std::string_view target;  // new path of RENAME; target of SYMLINK
    std::string_view handle;
    std::string_view extension;  // EXTENDED: the extension's name; its fields land in the others
    ExtendedRequest extended = ExtendedRequest::Unknown;  // EXTENDED: the extension the name names
    uint64_t offset = 0;
    uint32_t length = 0;      // READ length
    std::string_view data;    // WRITE data
    uint32_t pflags = 0;      // OPEN flags
    Attributes attrs;
};

// Decodes one packet body (type byte onwards, without the length). A body that is too short
// or holds trailing garbage for its type fails with invalid_argument; an unknown type decodes
// with only its id (when present) so that it can be answered "unsupported".
Result<Packet> DecodePacket(std::string_view body);

// Collects stream bytes into whole packets.
class PacketFramer {
public:
    // Room to read into at the end of the buffer, at least `atLeast` bytes.
    std::span<char> Prepare(size_t atLeast);
    void Commit(size_t written);
    void Append(std::string_view bytes);

    // The next complete packet body, or an empty view when more bytes are needed. Fails on a
    // declared length of zero or above kMaxPacketLength; the stream cannot go on after that.
    Result<std::string_view> Next();
    // Drops the packet returned by the last Next().
    void Consume();
    bool Empty() const { return begin_ == end_; }

private:
    // Grown on demand and never zero-filled, so room offered for reads costs no memory
    // until bytes land in it.
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t pending_ = 0;  // bytes of the packet last returned by Next(), header included
};

// Reply encoding. Each function appends one whole packet (length included) to `out`.
// VERSION with the extensions this server serves.
void EncodeVersion(std::string& out);
// EXTENDED_REPLY of statvfs and fstatvfs: the eleven figures in statvfs order.
void EncodeStatvfs(std::string& out, uint32_t id, const fs::FileSystemStats& stats);
// EXTENDED_REPLY of limits: longest request, longest read, longest write and most open
// handles (0: no limit of its own).
struct Limits {
    uint64_t maxPacketLength = 0;
    uint64_t maxReadLength = 0;
    uint64_t maxWriteLength = 0;
    uint64_t maxOpenHandles = 0;
};
void EncodeLimits(std::string& out, uint32_t id, const Limits& limits);
void EncodeStatus(std::string& out, uint32_t id, StatusCode code, std::string_view message);
void EncodeHandle(std::string& out, uint32_t id, std::string_view handle);
void EncodeAttrs(std::string& out, uint32_t id, const Attributes& attrs);

// A NAME reply is built entry by entry: begin, add entries, then finish with the count.
class NameWriter {
public:
    NameWriter(std::string& out, uint32_t id);
    void Add(std::string_view name, std::string_view longName, const Attributes& attrs);
    void Finish();

private:
    std::string& out_;
    size_t start_;
    uint32_t count_ = 0;
};

// A DATA reply whose payload the caller fills in place: BeginData appends the header and
// `capacity` bytes of room; FinishData shrinks the packet to the `used` bytes of that room.
// Nothing may be appended to `out` in between.
struct DataReply {
    size_t start = 0;  // where the packet begins in `out`
    size_t dataAt = 0; // where its payload begins
};
DataReply BeginData(std::string& out, uint32_t id, size_t capacity);
void FinishData(std::string& out, const DataReply& reply, size_t used);

// Attributes of a file as replies carry them: size, permissions (type and mode bits) and
// access/modification time, both the modification time in whole seconds.
Attributes AttributesOf(const fs::FileInfo& info);

// The ls-style line of a listing entry, relative to `now` for the recent/old time column.
std::string LongName(const fs::FileInfo& info, std::chrono::system_clock::time_point now);

// The ten-letter mode word ("drwxr-xr-x").
std::string ModeWord(uint32_t mode);

}  // namespace tolvane::sftp
