/*
 * Runs one SFTP session over a byte stream, collecting answers in a string and writing them back
 * in batches. Serve reads bytes and calls Process, which takes packets one by one, insists on INIT
 * first and passes later ones to dispatch; a table there picks the handler and says whether the
 * account must be allowed to write. Handlers work through handlers_ or through an object kept in
 * handles_, and append their reply to out. Handles last until CLOSE removes them or Close releases
 * the rest as Serve ends.
 */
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

// Serve uses this both as the room asked for per read and as the amount of collected replies at
// which Process stops so that they can be written.
constexpr size_t kStreamReadSize = 256 * 1024;

// READDIR pages and single stat lookups use this one buffer shape.
using Page = std::array<fs::FileInfo, kReadDirPageSize>;

// Together 0x1E. Read (0x01) and Excl (0x20) are outside it, so neither makes an open a writing
// one by itself.
constexpr uint32_t kWriteFlags = OpenFlag::Write | OpenFlag::Append | OpenFlag::Creat | OpenFlag::Trunc;

// Clients and tests match the status texts of this file: change them only with the tests.
void encodeOk(std::string& out, uint32_t id) { EncodeStatus(out, id, StatusCode::Ok, ""); }
void encodeEof(std::string& out, uint32_t id) { EncodeStatus(out, id, StatusCode::Eof, "EOF"); }
void encodeBadHandle(std::string& out, uint32_t id) { EncodeStatus(out, id, StatusCode::Failure, "invalid handle"); }
// SECURITY: the one answer to a change asked for by an account that may not write.
core::Error permissionDenied() { return core::Error{ErrorKind::not_permitted, "permission denied"}; }

// An absent target stays empty, so the handler can refuse it.
std::string targetOf(const Packet& p) { return p.target.empty() ? std::string() : NormalisePath(p.target); }

// OK when the operation succeeded, its error otherwise.
void replyDone(std::string& out, uint32_t id, const Result<void>& done) {
    if (!done) return EncodeError(out, id, done.error());
    encodeOk(out, id);
}

}  // namespace

// Defaults for file objects that do not override these calls. The refusal is an ordinary error, so
// handleFsetstat, handleFsync and handleFstatvfs turn it into an error reply and the session goes
// on.
Result<void> OpenFile::Setstat(const Attributes&) { return Fail("handle does not support setting attributes"); }
Result<void> OpenFile::Sync() { return Fail("handle does not support fsync"); }
Result<fs::FileSystemStats> OpenFile::StatVFS() { return Fail("handle does not support statvfs"); }

// Serve's result when the peer ends the stream, so an ordinary end of session also comes back as
// an error.
core::Error EndOfInput() { return core::Error{ErrorKind::other, "EOF"}; }

std::string NormalisePath(std::string_view path) { return fs::CleanVirtualPath(path); }

// The error's kind picks the status code, and only not_permitted becomes PermissionDenied. Its
// message, and that of kinds without a case here, goes to the client word for word, so such texts
// must be fit for the client to see.
void EncodeError(std::string& out, uint32_t id, const core::Error& error) {
    switch (error.kind) {
        // "Does not exist" and a refusal of the host lose their operation and path: the
        // client learns nothing of the host's layout, nor which step of a path was refused.
        case ErrorKind::not_found: return EncodeStatus(out, id, StatusCode::NoSuchFile, "file does not exist");
        // Any refusal but the account's (a path leaving the root, the root itself, the host's
        // permissions) is reported as a failure.
        case ErrorKind::permission_denied: return EncodeStatus(out, id, StatusCode::Failure, core::PermissionDenied().message);
        case ErrorKind::not_permitted: return EncodeStatus(out, id, StatusCode::PermissionDenied, error.message);
        default: return EncodeStatus(out, id, StatusCode::Failure, error.message);
    }
}

// The loop has no successful way out: it ends with a read error, EndOfInput, or the failure of
// Process or of a write. Both exits call Close first, so no handle stays open after the session.
Result<void> RequestServer::Serve(ByteStream& stream) {
    std::string out;
    Result<void> result;
    for (;;) {
        // One read may bring part of a packet or many packets; Process takes whatever is whole,
        // and the rest waits for the next read.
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
            // Emptied each round, or replies already written would be sent again.
            out.clear();
            auto processed = Process(out, kStreamReadSize);
            // Written even when Process failed, so answers to the requests before the broken one
            // still go out. A write error then takes the place of the earlier failure.
            if (!out.empty()) {
                if (auto w = stream.Write(out); !w) {
                    processed = Fail(w.error());
                }
            }
            if (!processed) {
                Close();
                return processed;
            }
            // Process may have stopped at the size limit with whole packets still buffered. Going
            // back to Read now could block: a client waiting for those answers may send nothing
            // more.
            more = HasPending();
        }
    }
    Close();
    return result;
}

// A framing error counts as pending: Serve then runs Process once more, which meets the same error
// and ends the session with it.
bool RequestServer::HasPending() {
    auto next = framer_.Next();
    return !next || !next->empty();
}

// Returns OK both when no whole packet is left and when out has reached flushAt. The size is
// tested between packets, so the last reply may carry out past the limit. out must come in shorter
// than flushAt, or nothing is processed.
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
            // Before INIT there is no session to go on with, so a malformed first packet ends it
            // instead of being answered.
            if (!initialised_) return Fail(packet.error());
            // The body 05 00 00 00 07 is a READ with id 7 and no further fields: id 7 gets
            // BadMessage with "malformed packet of type 5".
            EncodeStatus(out, id, StatusCode::BadMessage, packet.error().message);
            // Without this, Next() would return the same packet again and the loop would answer it
            // over and over.
            framer_.Consume();
            continue;
        }
        if (!initialised_) {
            if (packet->type != PacketType::Init)
                return Fail(ErrorKind::invalid_argument, "expected an INIT packet first");
            // The first INIT is handled here and not through the table, because its answer is
            // VERSION and not a status.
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

// Finds the row for a request, or null for a type without one, such as a reply type sent by the
// client. WRITE is not marked as writing because it needs a writer handle, which handleOpen gives
// out only after checking the account.
const RequestServer::Row* RequestServer::rowFor(const Packet& packet) {
    using R = RequestServer;
    using T = PacketType;
    using X = ExtendedRequest;
    // OPEN changes the tree only with flags that write; handleOpen decides that one.
    static constexpr Row kRows[] = {
        {T::Init, {}, &R::handleInit, false},
        {T::Open, {}, &R::handleOpen, false},
        {T::Close, {}, &R::handleClose, false},
        {T::Read, {}, &R::handleRead, false},
        {T::Write, {}, &R::handleWrite, false},
        {T::Lstat, {}, &R::handleStat, false},
        {T::Fstat, {}, &R::handleFstat, false},
        {T::Setstat, {}, &R::handleSetstat, true},
        {T::Fsetstat, {}, &R::handleFsetstat, true},
        {T::Opendir, {}, &R::handleOpendir, false},
        {T::Readdir, {}, &R::handleReaddir, false},
        {T::Remove, {}, &R::handleRemove, true},
        {T::Mkdir, {}, &R::handleMkdir, true},
        {T::Rmdir, {}, &R::handleRmdir, true},
        {T::Realpath, {}, &R::handleRealpath, false},
        {T::Stat, {}, &R::handleStat, false},
        {T::Rename, {}, &R::handleRename, true},
        {T::Readlink, {}, &R::handleReadlink, false},
        {T::Symlink, {}, &R::handleSymlink, true},
        {T::Extended, X::PosixRename, &R::handleRename, true},
        {T::Extended, X::Statvfs, &R::handleStatvfs, false},
        {T::Extended, X::Fstatvfs, &R::handleFstatvfs, false},
        {T::Extended, X::Hardlink, &R::handleHardlink, true},
        {T::Extended, X::Fsync, &R::handleFsync, false},
        {T::Extended, X::Limits, &R::handleLimits, false},
        {T::Extended, X::Unknown, &R::handleUnknownExtension, false},
    };
    // The extended column counts for EXTENDED requests only. At most one row matches, so the order
    // of rows has no meaning, and the table is static, so the returned pointer stays valid.
    for (const Row& row : kRows)
        if (row.type == packet.type && (row.type != T::Extended || row.extended == packet.extended)) return &row;
    return nullptr;
}

void RequestServer::dispatch(const Packet& p, std::string& out) {
    // Null is no reason to end the session: the id was decoded, so the request can be refused and
    // the next one served.
    const Row* row = rowFor(p);
    if (row == nullptr)
        return EncodeStatus(out, p.id, StatusCode::OpUnsupported,
                            fmt::format("unsupported request type {}", static_cast<unsigned>(p.type)));
    // SECURITY: the account's rights come from the row, before the request is looked at.
    if (row->writes && !handlers_.CanWrite()) return EncodeError(out, p.id, permissionDenied());
    (this->*row->answer)(p, out);
}

// Reached only by a repeated INIT, since Process answers the first itself. Its id field holds the
// version number, which the reply repeats.
void RequestServer::handleInit(const Packet& p, std::string& out) {
    EncodeStatus(out, p.id, StatusCode::Failure, "session already initialised");
}

// False means that the refusal is already in out and the caller just returns. Callers ask before
// opening anything, so a refused request has no side effects. With maxHandles_ at 2 and two
// handles open, 2 < 2 fails.
bool RequestServer::roomForHandle(const Packet& p, std::string& out) const {
    // SECURITY: each handle may hold a descriptor and memory; a session gets a bounded number.
    if (maxHandles_ == 0 || handles_.size() < maxHandles_) return true;
    EncodeStatus(out, p.id, StatusCode::Failure, "too many open handles");
    return false;
}

// Any writing flag selects the writer, so Read with Write (0x03) gets a writer handle; Excl alone
// (0x20) fits neither branch and is refused. The handle is stored only after the open succeeded,
// so a failed open uses up no id.
void RequestServer::handleOpen(const Packet& p, std::string& out) {
    if (!roomForHandle(p, out)) return;
    std::string path = NormalisePath(p.path);
    // The path stays with the handle because FSTAT looks it up later, as do FSETSTAT and fstatvfs
    // on directory handles.
    Handle handle{path, {}};
    if (p.pflags & kWriteFlags) {
        // SECURITY: an open that may write is a change of the tree.
        if (!handlers_.CanWrite()) return EncodeError(out, p.id, permissionDenied());
        auto writer = handlers_.OpenWrite(path, p.pflags);
        if (!writer) return EncodeError(out, p.id, writer.error());
        handle.object = std::move(*writer);
    } else if (p.pflags & OpenFlag::Read) {
        auto reader = handlers_.OpenRead(path);
        if (!reader) return EncodeError(out, p.id, reader.error());
        handle.object = std::move(*reader);
    } else {
        return EncodeStatus(out, p.id, StatusCode::Failure, "bad file flags");
    }
    EncodeHandle(out, p.id, addHandle(std::move(handle)));
}

void RequestServer::handleOpendir(const Packet& p, std::string& out) {
    if (!roomForHandle(p, out)) return;
    std::string path = NormalisePath(p.path);
    auto lister = handlers_.OpenDir(path);
    if (!lister) return EncodeError(out, p.id, lister.error());
    // The listing starts at offset 0 and handleReaddir moves it on.
    EncodeHandle(out, p.id, addHandle(Handle{std::move(path), Listing{std::move(*lister), 0}}));
}

// Reads straight into the reply: BeginData makes room in out, ReadAt fills it and FinishData cuts
// it to what arrived. A request for 100000 bytes is cut to 32768, and the client has to ask again
// for the rest.
void RequestServer::handleRead(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    auto* reader = std::get_if<std::unique_ptr<ReaderAt>>(&h->object);
    if (!reader) return EncodeStatus(out, p.id, StatusCode::Failure, "handle is not open for reading");
    // ReadAt takes a signed offset, so a larger one cannot be passed on; it is answered as lying
    // past the end of the file.
    if (p.offset > static_cast<uint64_t>(INT64_MAX)) return encodeEof(out, p.id);
    size_t want = std::min<uint32_t>(p.length, kMaxReadLength);
    // out may already hold replies of the same batch, so a failed read must cut back to this point
    // and not to empty.
    size_t before = out.size();
    DataReply reply = BeginData(out, p.id, want);
    auto n = (*reader)->ReadAt(std::span<char>(out.data() + reply.dataAt, want), static_cast<int64_t>(p.offset));
    if (!n) {
        out.resize(before);
        return EncodeError(out, p.id, n.error());
    }
    // Zero bytes mean end of file only when some were asked for; a READ of length 0 gets an empty
    // DATA reply.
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
    // Subtracting on the right avoids the overflow that offset + size could have. For 10 bytes of
    // data, the last offset accepted is INT64_MAX - 10.
    if (p.offset > static_cast<uint64_t>(INT64_MAX) - p.data.size())
        return EncodeStatus(out, p.id, StatusCode::Failure, "offset out of range");
    auto written = (*writer)->WriteAt(p.data, static_cast<int64_t>(p.offset));
    if (!written) return EncodeError(out, p.id, written.error());
    encodeOk(out, p.id);
}

// Each call sends the next page, and the handle remembers the place. With full pages, a directory
// of 250 entries gives replies of 100, 100 and 50, then EOF once ListAt returns none.
void RequestServer::handleReaddir(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    auto* listing = std::get_if<Listing>(&h->object);
    if (!listing) return EncodeStatus(out, p.id, StatusCode::Failure, "handle is not a directory");
    // Allocated on the heap, which keeps a hundred FileInfo records off the stack.
    auto page = std::make_unique<Page>();
    auto got = listing->lister->ListAt(std::span<fs::FileInfo>(*page), listing->offset);
    if (!got) return EncodeError(out, p.id, got.error());
    if (got->count == 0) return encodeEof(out, p.id);
    // Moved on only after a successful read, so a failed READDIR can be repeated from the same
    // place.
    listing->offset += static_cast<int64_t>(got->count);
    // Taken once, so the entries of a page are judged as recent or old by the same moment.
    auto now = std::chrono::system_clock::now();
    NameWriter names(out, p.id);
    for (size_t i = 0; i < got->count && i < page->size(); ++i) {
        const auto& info = (*page)[i];
        names.Add(info.Name, LongName(info, now), AttributesOf(info));
    }
    names.Finish();
}

// The handle leaves the map before its file is closed, so the id is gone even when closing fails,
// and a second CLOSE gets "invalid handle". A directory listing has nothing to close and is just
// destroyed.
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

// Serves both STAT and LSTAT, which would differ only for links.
void RequestServer::handleStat(const Packet& p, std::string& out) { replyStat(p, NormalisePath(p.path), out); }

// Answers for the path given at open, through handlers_, even when the handle holds an open file.
void RequestServer::handleFstat(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    replyStat(p, h->path, out);
}

void RequestServer::replyStat(const Packet& p, const std::string& path, std::string& out) {
    auto entry = handlers_.Stat(path);
    if (!entry) return EncodeError(out, p.id, entry.error());
    EncodeAttrs(out, p.id, AttributesOf(*entry));
}

void RequestServer::handleReadlink(const Packet& p, std::string& out) {
    // The tree knows no links: a link read answers the entry's own name.
    auto entry = handlers_.Stat(NormalisePath(p.path));
    if (!entry) return EncodeError(out, p.id, entry.error());
    NameWriter names(out, p.id);
    // Attributes{} has flags 0, so the entry carries no attribute fields.
    names.Add(entry->Name, entry->Name, Attributes{});
    names.Finish();
}

// attrs.flags says which fields the client sent; the others hold default zeros and not values to
// apply.
void RequestServer::handleSetstat(const Packet& p, std::string& out) {
    replyDone(out, p.id, handlers_.Setstat(NormalisePath(p.path), p.attrs));
}

void RequestServer::handleMkdir(const Packet& p, std::string& out) { replyDone(out, p.id, handlers_.Mkdir(NormalisePath(p.path))); }

void RequestServer::handleRmdir(const Packet& p, std::string& out) { replyDone(out, p.id, handlers_.Rmdir(NormalisePath(p.path))); }

void RequestServer::handleRemove(const Packet& p, std::string& out) {
    replyDone(out, p.id, handlers_.Remove(NormalisePath(p.path)));
}

// RENAME and posix-rename alike: both replace a file at the target.
void RequestServer::handleRename(const Packet& p, std::string& out) {
    replyDone(out, p.id, handlers_.Rename(NormalisePath(p.path), targetOf(p)));
}

void RequestServer::handleHardlink(const Packet& p, std::string& out) {
    replyDone(out, p.id, handlers_.Link(NormalisePath(p.path), targetOf(p)));
}

void RequestServer::handleSymlink(const Packet& p, std::string& out) {
    // Links could lead out of the published tree: none is made.
    EncodeStatus(out, p.id, StatusCode::Failure, "unsupported method: Symlink");
}

// Works on the text alone: nothing is looked up, so a path that does not exist is answered as
// well.
void RequestServer::handleRealpath(const Packet& p, std::string& out) {
    std::string path = NormalisePath(p.path);
    NameWriter names(out, p.id);
    names.Add(path, path, Attributes{});
    names.Finish();
}

// The pointer still belongs to the handle. Null marks a directory listing, which the callers
// handle by path or refuse.
OpenFile* RequestServer::fileOf(Handle& handle) {
    if (auto* reader = std::get_if<std::unique_ptr<ReaderAt>>(&handle.object)) return reader->get();
    if (auto* writer = std::get_if<std::unique_ptr<WriterAt>>(&handle.object)) return writer->get();
    return nullptr;
}

// The table marks this request as writing, so the account's right is checked even for a handle
// opened for reading.
void RequestServer::handleFsetstat(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    OpenFile* file = fileOf(*h);
    // A directory handle holds a listing, not a descriptor: its path names it.
    replyDone(out, p.id, file ? file->Setstat(p.attrs) : handlers_.Setstat(h->path, p.attrs));
}

void RequestServer::handleStatvfs(const Packet& p, std::string& out) { replyStatvfs(p, NormalisePath(p.path), out); }

// Shared by handleStatvfs and, for directory handles, which have no file object to ask, by
// handleFstatvfs.
void RequestServer::replyStatvfs(const Packet& p, const std::string& path, std::string& out) {
    auto stats = handlers_.StatVFS(path);
    if (!stats) return EncodeError(out, p.id, stats.error());
    EncodeStatvfs(out, p.id, *stats);
}

void RequestServer::handleFstatvfs(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    OpenFile* file = fileOf(*h);
    if (!file) return replyStatvfs(p, h->path, out);
    auto stats = file->StatVFS();
    if (!stats) return EncodeError(out, p.id, stats.error());
    EncodeStatvfs(out, p.id, *stats);
}

// Reader and writer handles are both accepted; the object behind them decides whether it can sync.
void RequestServer::handleFsync(const Packet& p, std::string& out) {
    Handle* h = findHandle(p.handle);
    if (!h) return encodeBadHandle(out, p.id);
    OpenFile* file = fileOf(*h);
    if (!file) return EncodeStatus(out, p.id, StatusCode::Failure, "handle is not a file");
    replyDone(out, p.id, file->Sync());
}

// Reports the limits the code works with: PacketFramer::Next refuses packets above
// kMaxPacketLength, and handleRead cuts at kMaxReadLength. A write of 262144 bytes leaves 1024 of
// the 263168 for the header fields and the handle.
void RequestServer::handleLimits(const Packet& p, std::string& out) {
    // The handle cap is this session's own (0 when it has none).
    EncodeLimits(out, p.id, Limits{.maxPacketLength = kMaxPacketLength, .maxReadLength = kMaxReadLength,
                                   .maxWriteLength = kMaxWriteLength, .maxOpenHandles = maxHandles_});
}

// OpUnsupported rather than Failure lets the client tell an extension that is not served from one
// that was tried and failed.
void RequestServer::handleUnknownExtension(const Packet& p, std::string& out) {
    EncodeStatus(out, p.id, StatusCode::OpUnsupported, fmt::format("unsupported extension: {}", p.extension));
}

// Ids are decimal text from a counter that only goes up, so a closed handle's id is not given out
// again and a stale id cannot reach a newer file.
std::string RequestServer::addHandle(Handle handle) {
    std::string id = std::to_string(nextHandle_++);
    handles_.emplace(id, std::move(handle));
    return id;
}

// The pointer leads into handles_ and must not be used once handleClose or Close has removed the
// entry. The id is whatever the client sent, so null is an ordinary result.
RequestServer::Handle* RequestServer::findHandle(std::string_view id) {
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : &it->second;
}

// Goes on after a failure, so one file that fails to close does not keep the others open; the
// errors are returned together. handles_ is empty afterwards, so a second call closes nothing and
// returns an empty list.
std::vector<core::Error> RequestServer::Close() {
    std::vector<core::Error> failures;
    for (auto& [id, handle] : handles_) {
        Result<void> closed;
        if (auto* reader = std::get_if<std::unique_ptr<ReaderAt>>(&handle.object)) closed = (*reader)->Close();
        else if (auto* writer = std::get_if<std::unique_ptr<WriterAt>>(&handle.object)) closed = (*writer)->Close();
        if (!closed) failures.push_back(closed.error());
    }
    handles_.clear();
    return failures;
}

}  // namespace tolvane::sftp
