#include "sftp/request_server.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "fs/virtual_path.h"

namespace tolvane::sftp {

namespace {

using core::ErrorKind;
using core::Fail;

constexpr size_t kStreamReadSize = 256 * 1024;

// READDIR pages and single stat lookups use this one buffer shape.
using Page = std::array<fs::FileInfo, kReadDirPageSize>;

constexpr uint32_t kWriteFlags = OpenFlag::Write | OpenFlag::Append | OpenFlag::Creat | OpenFlag::Trunc;

void encodeOk(std::string& out, uint32_t id) { EncodeStatus(out, id, StatusCode::Ok, ""); }
void encodeEof(std::string& out, uint32_t id) { EncodeStatus(out, id, StatusCode::Eof, "EOF"); }
void encodeBadHandle(std::string& out, uint32_t id) { EncodeStatus(out, id, StatusCode::Failure, "invalid handle"); }

}  // namespace

Result<void> OpenFile::Setstat(const Attributes&) { return Fail("handle does not support setting attributes"); }
Result<void> OpenFile::Sync() { return Fail("handle does not support fsync"); }
Result<fs::FileSystemStats> OpenFile::StatVFS() { return Fail("handle does not support statvfs"); }

core::Error EndOfInput() { return core::Error{ErrorKind::other, "EOF"}; }

std::string NormalisePath(std::string_view path) { return fs::CleanVirtualPath(path); }

void EncodeError(std::string& out, uint32_t id, const core::Error& error) {
    // "Does not exist" and a change the account may not make have codes of their own; any
    // other refusal (a path leaving the root) is reported as a failure.
    StatusCode code = error.kind == ErrorKind::not_found       ? StatusCode::NoSuchFile
                      : error.kind == ErrorKind::not_permitted ? StatusCode::PermissionDenied
                                                               : StatusCode::Failure;
    EncodeStatus(out, id, code, error.message);
}

Result<void> RequestServer::Serve(ByteStream& stream) {
    std::string out;
    Result<void> result;
    for (;;) {
        auto room = ReadBuffer(kStreamReadSize);
        auto n = stream.Read(room);
        if (!n) {
            result = Fail(n.error());
            break;
        }
        if (*n == 0) {
            result = Fail(EndOfInput());
            break;
        }
        Commit(*n);
        bool more = true;
        while (more) {
            out.clear();
            auto processed = Process(out, kStreamReadSize);
            if (!out.empty()) {
                if (auto w = stream.Write(out); !w) {
                    processed = Fail(w.error());
                }
            }
            if (!processed) {
                Close();
                return processed;
            }
            more = HasPending();
        }
    }
    Close();
    return result;
}

bool RequestServer::HasPending() {
    auto next = framer_.Next();
    return !next || !next->empty();
}

Result<void> RequestServer::Process(std::string& out, size_t flushAt) {
    while (out.size() < flushAt) {
        auto body = framer_.Next();
        if (!body) return Fail(body.error());
        if (body->empty()) return {};
        auto packet = DecodePacket(*body);
        if (!packet) {
            // A frame too short to carry an id cannot be answered: the stream is broken.
            if (body->size() < 5) return Fail(packet.error());
            // Otherwise answer the id it names and go on.
            uint32_t id = (uint32_t{static_cast<unsigned char>((*body)[1])} << 24) |
                          (uint32_t{static_cast<unsigned char>((*body)[2])} << 16) |
                          (uint32_t{static_cast<unsigned char>((*body)[3])} << 8) |
                          uint32_t{static_cast<unsigned char>((*body)[4])};
            if (!initialised_) return Fail(packet.error());
            EncodeStatus(out, id, StatusCode::BadMessage, packet.error().message);
            framer_.Consume();
            continue;
        }
        if (!initialised_) {
            if (packet->type != PacketType::Init)
                return Fail(ErrorKind::invalid_argument, "expected an INIT packet first");
            initialised_ = true;
            EncodeVersion(out);
            framer_.Consume();
            continue;
        }
        dispatch(*packet, out);
        framer_.Consume();  // the packet's views stay valid until here
    }
    return {};
}

void RequestServer::dispatch(const Packet& p, std::string& out) {
    switch (p.type) {
        case PacketType::Open: return handleOpen(p, out);
        case PacketType::Opendir: return handleOpendir(p, out);
        case PacketType::Read: return handleRead(p, out);
        case PacketType::Write: return handleWrite(p, out);
        case PacketType::Readdir: return handleReaddir(p, out);
        case PacketType::Close: return handleClose(p, out);
        case PacketType::Stat:
        case PacketType::Lstat: return handleStat(p, NormalisePath(p.path), out);
        case PacketType::Fstat: {
            Handle* h = findHandle(p.handle);
            if (!h) return encodeBadHandle(out, p.id);
            return handleStat(p, h->path, out);
        }
        case PacketType::Readlink: return handleReadlink(p, out);
        case PacketType::Realpath: return handleRealpath(p, out);
        case PacketType::Setstat: return handleCommand(p, "Setstat", out);
        case PacketType::Fsetstat: return handleFsetstat(p, out);
        case PacketType::Extended: return handleExtended(p, out);
        case PacketType::Mkdir: return handleCommand(p, "Mkdir", out);
        case PacketType::Rmdir: return handleCommand(p, "Rmdir", out);
        case PacketType::Remove: return handleCommand(p, "Remove", out);
        case PacketType::Rename: return handleCommand(p, "Rename", out);
        case PacketType::Symlink: return handleCommand(p, "Symlink", out);
        case PacketType::Init:
            return EncodeStatus(out, p.id, StatusCode::Failure, "session already initialised");
        default:
            return EncodeStatus(out, p.id, StatusCode::OpUnsupported,
                                fmt::format("unsupported request type {}", static_cast<unsigned>(p.type)));
    }
}

bool RequestServer::roomForHandle(const Packet& p, std::string& out) const {
    // SECURITY: each handle may hold a descriptor and memory; a session gets a bounded number.
    if (maxHandles_ == 0 || handles_.size() < maxHandles_) return true;
    EncodeStatus(out, p.id, StatusCode::Failure, "too many open handles");
    return false;
}

void RequestServer::handleOpen(const Packet& p, std::string& out) {
    if (!roomForHandle(p, out)) return;
    Request request{.Method = "", .Filepath = NormalisePath(p.path), .Target = {}, .Flags = p.pflags, .Attrs = p.attrs};
    Handle handle{request.Filepath, {}};
    if (p.pflags & kWriteFlags) {
        request.Method = "Put";
        auto writer = handlers_.Filewrite(request);
        if (!writer) return EncodeError(out, p.id, writer.error());
        handle.object = std::move(*writer);
    } else if (p.pflags & OpenFlag::Read) {
        request.Method = "Get";
        auto reader = handlers_.Fileread(request);
        if (!reader) return EncodeError(out, p.id, reader.error());
        handle.object = std::move(*reader);
    } else {
        return EncodeStatus(out, p.id, StatusCode::Failure, "bad file flags");
    }
    EncodeHandle(out, p.id, addHandle(std::move(handle)));
}

void RequestServer::handleOpendir(const Packet& p, std::string& out) {
    if (!roomForHandle(p, out)) return;
    Request request{.Method = "List", .Filepath = NormalisePath(p.path), .Target = {}, .Flags = 0, .Attrs = p.attrs};
    auto lister = handlers_.Filelist(request);
    if (!lister) return EncodeError(out, p.id, lister.error());
    EncodeHandle(out, p.id, addHandle(Handle{request.Filepath, Listing{std::move(*lister), 0}}));
}

void RequestServer::handleRead(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    auto* reader = std::get_if<std::unique_ptr<ReaderAt>>(&h->object);
    if (!reader) return EncodeStatus(out, p.id, StatusCode::Failure, "handle is not open for reading");
    if (p.offset > static_cast<uint64_t>(INT64_MAX)) return encodeEof(out, p.id);
    size_t want = std::min<uint32_t>(p.length, kMaxReadLength);
    size_t before = out.size();
    DataReply reply = BeginData(out, p.id, want);
    auto n = (*reader)->ReadAt(std::span<char>(out.data() + reply.dataAt, want), static_cast<int64_t>(p.offset));
    if (!n) {
        out.resize(before);
        return EncodeError(out, p.id, n.error());
    }
    if (*n == 0 && want > 0) {
        out.resize(before);
        return encodeEof(out, p.id);
    }
    FinishData(out, reply, *n);
}

void RequestServer::handleWrite(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    auto* writer = std::get_if<std::unique_ptr<WriterAt>>(&h->object);
    if (!writer) return EncodeStatus(out, p.id, StatusCode::Failure, "handle is not open for writing");
    if (p.offset > static_cast<uint64_t>(INT64_MAX) - p.data.size())
        return EncodeStatus(out, p.id, StatusCode::Failure, "offset out of range");
    auto written = (*writer)->WriteAt(p.data, static_cast<int64_t>(p.offset));
    if (!written) return EncodeError(out, p.id, written.error());
    encodeOk(out, p.id);
}

void RequestServer::handleReaddir(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    auto* listing = std::get_if<Listing>(&h->object);
    if (!listing) return EncodeStatus(out, p.id, StatusCode::Failure, "handle is not a directory");
    auto page = std::make_unique<Page>();
    auto got = listing->lister->ListAt(std::span<fs::FileInfo>(*page), listing->offset);
    if (!got) return EncodeError(out, p.id, got.error());
    if (got->count == 0) return encodeEof(out, p.id);
    listing->offset += static_cast<int64_t>(got->count);
    auto now = std::chrono::system_clock::now();
    NameWriter names(out, p.id);
    for (size_t i = 0; i < got->count && i < page->size(); ++i) {
        const auto& info = (*page)[i];
        names.Add(info.Name, LongName(info, now), AttributesOf(info));
    }
    names.Finish();
}

void RequestServer::handleClose(const Packet& p, std::string& out) {
    auto it = handles_.find(p.handle);
    if (it == handles_.end()) return encodeBadHandle(out, p.id);
    Handle handle = std::move(it->second);
    handles_.erase(it);
    Result<void> closed;
    if (auto* reader = std::get_if<std::unique_ptr<ReaderAt>>(&handle.object)) closed = (*reader)->Close();
    else if (auto* writer = std::get_if<std::unique_ptr<WriterAt>>(&handle.object)) closed = (*writer)->Close();
    if (!closed) return EncodeError(out, p.id, closed.error());
    encodeOk(out, p.id);
}

void RequestServer::handleStat(const Packet& p, const std::string& path, std::string& out) {
    Request request{.Method = "Stat", .Filepath = path, .Target = {}, .Flags = 0, .Attrs = {}};
    auto lister = handlers_.Filelist(request);
    if (!lister) return EncodeError(out, p.id, lister.error());
    fs::FileInfo entry;
    auto got = (*lister)->ListAt(std::span<fs::FileInfo>(&entry, 1), 0);
    if (!got) return EncodeError(out, p.id, got.error());
    if (got->count == 0) return encodeEof(out, p.id);
    EncodeAttrs(out, p.id, AttributesOf(entry));
}

void RequestServer::handleReadlink(const Packet& p, std::string& out) {
    Request request{.Method = "Readlink", .Filepath = NormalisePath(p.path), .Target = {}, .Flags = 0, .Attrs = {}};
    auto lister = handlers_.Filelist(request);
    if (!lister) return EncodeError(out, p.id, lister.error());
    fs::FileInfo entry;
    auto got = (*lister)->ListAt(std::span<fs::FileInfo>(&entry, 1), 0);
    if (!got) return EncodeError(out, p.id, got.error());
    if (got->count == 0) return encodeEof(out, p.id);
    NameWriter names(out, p.id);
    names.Add(entry.Name, entry.Name, Attributes{});
    names.Finish();
}

void RequestServer::handleCommand(const Packet& p, std::string_view method, std::string& out) {
    Request request{.Method = std::string(method), .Filepath = NormalisePath(p.path), .Target = {}, .Flags = 0,
                    .Attrs = p.attrs};
    // An absent target stays empty, so the handler can refuse it.
    if (!p.target.empty()) request.Target = NormalisePath(p.target);
    auto done = handlers_.Filecmd(request);
    if (!done) return EncodeError(out, p.id, done.error());
    encodeOk(out, p.id);
}

void RequestServer::handleRealpath(const Packet& p, std::string& out) {
    std::string path = NormalisePath(p.path);
    NameWriter names(out, p.id);
    names.Add(path, path, Attributes{});
    names.Finish();
}

OpenFile* RequestServer::fileOf(Handle& handle) {
    if (auto* reader = std::get_if<std::unique_ptr<ReaderAt>>(&handle.object)) return reader->get();
    if (auto* writer = std::get_if<std::unique_ptr<WriterAt>>(&handle.object)) return writer->get();
    return nullptr;
}

void RequestServer::handleFsetstat(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    OpenFile* file = fileOf(*h);
    if (!file) {
        // A directory handle holds a listing, not a descriptor: its path names it.
        Request request{.Method = "Setstat", .Filepath = h->path, .Target = {}, .Flags = 0, .Attrs = p.attrs};
        auto done = handlers_.Filecmd(request);
        if (!done) return EncodeError(out, p.id, done.error());
        return encodeOk(out, p.id);
    }
    auto done = file->Setstat(p.attrs);
    if (!done) return EncodeError(out, p.id, done.error());
    encodeOk(out, p.id);
}

void RequestServer::handleStatvfs(const Packet& p, const std::string& path, std::string& out) {
    Request request{.Method = "Statvfs", .Filepath = path, .Target = {}, .Flags = 0, .Attrs = {}};
    auto stats = handlers_.Filestatvfs(request);
    if (!stats) return EncodeError(out, p.id, stats.error());
    EncodeStatvfs(out, p.id, *stats);
}

void RequestServer::handleExtended(const Packet& p, std::string& out) {
    if (p.extension == Extension::PosixRename) return handleCommand(p, "PosixRename", out);
    if (p.extension == Extension::Hardlink) return handleCommand(p, "Link", out);
    if (p.extension == Extension::Statvfs) return handleStatvfs(p, NormalisePath(p.path), out);
    if (p.extension == Extension::Limits)
        return EncodeLimits(out, p.id, Limits{.maxPacketLength = kMaxPacketLength, .maxReadLength = kMaxReadLength,
                                              .maxWriteLength = kMaxWriteLength, .maxOpenHandles = 0});
    if (p.extension == Extension::Fstatvfs || p.extension == Extension::Fsync) {
        Handle* h = findHandle(p.handle);
        if (!h) return encodeBadHandle(out, p.id);
        OpenFile* file = fileOf(*h);
        if (p.extension == Extension::Fstatvfs) {
            if (!file) return handleStatvfs(p, h->path, out);
            auto stats = file->StatVFS();
            if (!stats) return EncodeError(out, p.id, stats.error());
            return EncodeStatvfs(out, p.id, *stats);
        }
        if (!file) return EncodeStatus(out, p.id, StatusCode::Failure, "handle is not a file");
        auto synced = file->Sync();
        if (!synced) return EncodeError(out, p.id, synced.error());
        return encodeOk(out, p.id);
    }
    EncodeStatus(out, p.id, StatusCode::OpUnsupported, fmt::format("unsupported extension: {}", p.extension));
}

std::string RequestServer::addHandle(Handle handle) {
    std::string id = std::to_string(nextHandle_++);
    handles_.emplace(id, std::move(handle));
    return id;
}

RequestServer::Handle* RequestServer::findHandle(std::string_view id) {
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : &it->second;
}

void RequestServer::Close() {
    for (auto& [id, handle] : handles_) {
        if (auto* reader = std::get_if<std::unique_ptr<ReaderAt>>(&handle.object)) (void)(*reader)->Close();
        else if (auto* writer = std::get_if<std::unique_ptr<WriterAt>>(&handle.object)) (void)(*writer)->Close();
    }
    handles_.clear();
}

}  // namespace tolvane::sftp
