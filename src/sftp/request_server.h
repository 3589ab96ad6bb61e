#pragma once
// The SFTP request server: takes the client's byte stream, keeps the session's open handles
// and answers every request through one table of request types, calling the file work of
// its Handlers. It works over any byte stream, so tests drive it without SSH.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "fs/file_system.h"
#include "sftp/protocol.h"

namespace tolvane::sftp {

// What every open file handle offers besides reading or writing. The defaults refuse, for
// handles that have no host file behind them.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    virtual Result<void> Close() = 0;
    // Applies the size, permissions and times that the attributes carry.
    virtual Result<void> Setstat(const Attributes& attrs);
    // Flushes the file to its storage device.
    virtual Result<void> Sync();
    // Figures of the file system holding the file.
    virtual Result<fs::FileSystemStats> StatVFS();
};

class ReaderAt : public OpenFile {
public:
    // Up to buffer.size() bytes at offset; 0 at or after the end.
    virtual Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) = 0;
};

class WriterAt : public OpenFile {
public:
    virtual Result<void> WriteAt(std::string_view data, int64_t offset) = 0;
};

struct ListPage {
    size_t count = 0;
    bool end = false;  // no entries are left after these
};

class ListerAt {
public:
    virtual ~ListerAt() = default;
    // Fills the page with entries from offset on.
    virtual Result<ListPage> ListAt(std::span<fs::FileInfo> page, int64_t offset) = 0;
};

// The file work behind the requests, one operation for each kind. Paths are absolute and
// normalised; the request server has refused every change already when CanWrite() is false.
class Handlers {
public:
    virtual ~Handlers() = default;
    // Whether the account may change the tree.
    virtual bool CanWrite() const = 0;
    virtual Result<std::unique_ptr<ReaderAt>> OpenRead(const std::string& path) = 0;
    // `flags`: the OPEN flags, at least one of write, append, create and truncate among them.
    virtual Result<std::unique_ptr<WriterAt>> OpenWrite(const std::string& path, uint32_t flags) = 0;
    virtual Result<std::unique_ptr<ListerAt>> OpenDir(const std::string& path) = 0;
    // The entry itself (STAT, LSTAT, FSTAT and READLINK alike).
    virtual Result<fs::FileInfo> Stat(const std::string& path) = 0;
    virtual Result<void> Mkdir(const std::string& path) = 0;
    // Takes an empty directory only.
    virtual Result<void> Rmdir(const std::string& path) = 0;
    virtual Result<void> Remove(const std::string& path) = 0;
    // Replaces a file at `to`. An empty `to` is a target the client left out.
    virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
    // A second name `to` for `from`; never replaces. An empty `to` is a target left out.
    virtual Result<void> Link(const std::string& from, const std::string& to) = 0;
    // Applies the size, permissions and times that the attributes carry.
    virtual Result<void> Setstat(const std::string& path, const Attributes& attrs) = 0;
    // Figures of the file system holding the path.
    virtual Result<fs::FileSystemStats> StatVFS(const std::string& path) = 0;
};

// A blocking byte stream (a pipe, a socket, a test buffer).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads what is there, at least one byte; 0 at the end of the stream.
    virtual Result<size_t> Read(std::span<char> buffer) = 0;
    virtual Result<void> Write(std::string_view data) = 0;
};

// The error an ordinary end of the client's stream gives.
core::Error EndOfInput();

class RequestServer {
public:
    explicit RequestServer(Handlers& handlers) : handlers_(handlers) {}
    ~RequestServer() { Close(); }
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // Serves the stream until it ends or breaks; returns EndOfInput() at an ordinary end.
    // Handles still open are closed before it returns.
    Result<void> Serve(ByteStream& stream);

    // The push form for transports that own the reading: room to read client bytes into,
    // then Commit them and Process, which appends the replies of every complete request to
    // `out`, stopping early once `out` holds `flushAt` bytes or more (call again after
    // sending). An error means the stream is unusable and the session must end.
    std::span<char> ReadBuffer(size_t atLeast) { return framer_.Prepare(atLeast); }
    void Commit(size_t n) { framer_.Commit(n); }
    Result<void> Process(std::string& out, size_t flushAt = SIZE_MAX);
    // Whether a complete request is waiting (Process stopped early).
    bool HasPending();

    // Closes every open handle, publishing the uploads among them; the session is over.
    // Returns what failed (an upload that could not be stored), for the log: nobody is left
    // to answer.
    std::vector<core::Error> Close();

    size_t OpenHandles() const { return handles_.size(); }
    // Handles open at once in this session; 0: no limit.
    void SetMaxHandles(size_t limit) { maxHandles_ = limit; }

private:
    struct Listing {
        std::unique_ptr<ListerAt> lister;
        int64_t offset = 0;
    };
    struct Handle {
        std::string path;
        std::variant<std::unique_ptr<ReaderAt>, std::unique_ptr<WriterAt>, Listing> object;
    };

    // One row of the request table: the member that answers a request type (an extension of
    // EXTENDED) and whether the request changes the tree.
    using Answer = void (RequestServer::*)(const Packet&, std::string&);
    struct Row {
        PacketType type;
        ExtendedRequest extended;  // EXTENDED only
        Answer answer;
        bool writes;
    };
    // The row of a request; nothing for a request type the server does not know.
    static const Row* rowFor(const Packet& packet);

    // Answers one decoded request, appending the reply.
    void dispatch(const Packet& packet, std::string& out);
    void handleInit(const Packet& p, std::string& out);
    void handleOpen(const Packet& p, std::string& out);
    void handleOpendir(const Packet& p, std::string& out);
    void handleRead(const Packet& p, std::string& out);
    void handleWrite(const Packet& p, std::string& out);
    void handleReaddir(const Packet& p, std::string& out);
    void handleClose(const Packet& p, std::string& out);
    void handleStat(const Packet& p, std::string& out);
    void handleFstat(const Packet& p, std::string& out);
    void handleReadlink(const Packet& p, std::string& out);
    void handleRealpath(const Packet& p, std::string& out);
    void handleSetstat(const Packet& p, std::string& out);
    void handleFsetstat(const Packet& p, std::string& out);
    void handleMkdir(const Packet& p, std::string& out);
    void handleRmdir(const Packet& p, std::string& out);
    void handleRemove(const Packet& p, std::string& out);
    void handleRename(const Packet& p, std::string& out);
    void handleSymlink(const Packet& p, std::string& out);
    void handleHardlink(const Packet& p, std::string& out);
    void handleStatvfs(const Packet& p, std::string& out);
    void handleFstatvfs(const Packet& p, std::string& out);
    void handleFsync(const Packet& p, std::string& out);
    void handleLimits(const Packet& p, std::string& out);
    void handleUnknownExtension(const Packet& p, std::string& out);
    void replyStat(const Packet& p, const std::string& path, std::string& out);
    void replyStatvfs(const Packet& p, const std::string& path, std::string& out);
    // The open file behind a handle, or nothing for a directory handle.
    static OpenFile* fileOf(Handle& handle);

    // Whether one more handle may be opened; answers the refusal otherwise.
    bool roomForHandle(const Packet& p, std::string& out) const;
    std::string addHandle(Handle handle);
    Handle* findHandle(std::string_view id);

    Handlers& handlers_;
    PacketFramer framer_;
    bool initialised_ = false;
    uint64_t nextHandle_ = 1;
    std::map<std::string, Handle, std::less<>> handles_;
    size_t maxHandles_ = 0;
};

// The one place an error becomes a status reply: its kind gives the status code (and the
// text, for a missing entry or a refusal).
void EncodeError(std::string& out, uint32_t id, const core::Error& error);

// The path normalisation every request path goes through.
std::string NormalisePath(std::string_view path);

}  // namespace tolvane::sftp
