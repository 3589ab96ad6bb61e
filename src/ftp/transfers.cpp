// The file transfers: RETR (zero-copy with sendfile), STOR, APPE, REST and TYPE.

#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "ftp/replies.h"
#include "ftp/server.h"
#include "net/deadline.h"
#include "net/send_file.h"

namespace tolvane::ftp {

namespace {

// Bytes received per read on an upload.
constexpr size_t kReceiveBuffer = 1 << 20;
// Bytes of a file read per write on a download over TLS.
constexpr size_t kSendBuffer = 1 << 20;
// How long an upload over TLS waits for the close_notify exchange to finish.
constexpr std::chrono::seconds kTlsCloseTime{5};

// Receives everything up to the end of the stream into the file at its current position,
// each read (up to 1 MiB) written as it arrives: a read and a write measured faster here than
// splicing socket -> pipe -> file. A failure on our side (the file) sets serverFailed; one of
// the connection does not.
template <class Source>
asio::awaitable<core::Result<int64_t>> copyIntoFile(Source& source, fs::File& file, bool& serverFailed,
                                                    std::string_view kind) {
    int64_t total = 0;
    auto buffer = std::make_unique<char[]>(kReceiveBuffer);
    for (;;) {
        auto [readError, n] = co_await source.async_read_some(asio::buffer(buffer.get(), kReceiveBuffer),
                                                              asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            if (auto written = file.Write(std::string_view(buffer.get(), n)); !written) {
                serverFailed = true;
                co_return core::Fail(written.error());
            }
            total += static_cast<int64_t>(n);
        }
        if (net::IsStreamEnd(readError)) co_return total;
        if (readError) co_return core::Fail(fmt::format("read {}: {}", kind, readError.message()));
    }
}

// An upload, plain or over TLS (where the bytes are decrypted into the buffer).
asio::awaitable<core::Result<int64_t>> receiveInto(net::Stream& stream, fs::File& file, bool& serverFailed) {
    if (!stream.Secure()) co_return co_await copyIntoFile(stream.Socket(), file, serverFailed, "tcp");
    auto received = co_await copyIntoFile(stream, file, serverFailed, "tls");
    if (!received) co_return received;
    // The client waits for our close_notify before it reads the final reply.
    co_await stream.ShutdownTls(std::chrono::duration_cast<std::chrono::milliseconds>(kTlsCloseTime));
    co_return received;
}

// A download: the file's bytes from the offset, then the client's end of the data connection.
// Without TLS the kernel sends the file; with TLS it passes through one large buffer.
asio::awaitable<core::Result<int64_t>> sendFileToClient(net::Stream& stream, fs::File& file, int64_t offset) {
    if (!stream.Secure()) {
        auto sent = co_await net::SendFile(stream.Socket(), file.fd(), offset, -1);
        if (sent) co_await awaitClientEnd(stream.Socket());
        co_return sent;
    }
    auto buffer = std::make_unique<char[]>(kSendBuffer);
    int64_t total = 0;
    for (;;) {
        auto n = file.ReadAt(std::span<char>(buffer.get(), kSendBuffer), offset + total);
        if (!n) co_return core::Fail(n.error());
        if (*n == 0) break;
        auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(buffer.get(), *n),
                                                                asio::as_tuple(asio::use_awaitable));
        if (writeError) co_return core::Fail(fmt::format("write tls: {}", writeError.message()));
        total += static_cast<int64_t>(*n);
    }
    co_await awaitClientEnd(stream);
    co_return total;
}

void closeSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

asio::awaitable<std::string> Server::handleRETR(std::shared_ptr<Conn> c, std::string param) {
    if (param.empty()) co_return reply::kSyntaxError;
    std::string path = resolvePath(c->currentDir, param);
    if (!entryExists(*c, path)) co_return reply::kFileNotFound;
    auto file = c->files->Open(path);
    if (!file) {
        logger.Error("Failed to open file: {}", file.error().message);
        co_return reply::kCannotOpenFile;
    }
    int64_t offset = 0;
    if (c->restOffset > 0) {
        auto moved = file->Seek(c->restOffset);
        if (!moved) {
            logger.Error("Failed to seek to offset {}: {}", c->restOffset, moved.error().message);
            c->restOffset = 0;
            co_return reply::kCannotSeek;
        }
        offset = c->restOffset;
    }
    c->restOffset = 0;

    if (auto refusal = dataProtectionRefusal(*c)) co_return refusal;
    auto data = co_await establishDataConnection(c);
    if (!data) {
        logger.Error("Failed to establish data connection: {}", data.error().message);
        co_return reply::kCantOpenDataConnection;
    }
    if (!co_await c->writeResponse(reply::kDataConnectionOpening)) {
        closeSocket(*data);
        co_return "";
    }
    auto secured = co_await secureDataConnection(c, std::move(*data));
    if (auto* refusal = std::get_if<const char*>(&secured)) co_return *refusal;
    auto& socket = std::get<net::Stream>(secured);
    // SECURITY: a data connection that moves no bytes for the idle time is cut.
    net::Deadline stalled(socket.Socket());
    stalled.WhileMoving(readTimeout);
    auto sent = co_await unlessAborted(c, sendFileToClient(socket, *file, offset));
    closeSocket(socket.Socket());
    (void)file->Close();  // read-only: nothing is lost when closing fails
    if (!sent) {
        (void)co_await c->writeResponse(reply::kTransferAborted);
        (void)co_await c->writeResponse(reply::kAbortSuccessful);
        co_return "";
    }
    if (!*sent) logger.Error("Failed to transfer file: {}", sent->error().message);
    (void)co_await c->writeResponse(*sent ? reply::kTransferComplete : reply::kTransferAborted);
    co_return "";
}

asio::awaitable<std::string> Server::handleSTOR(std::shared_ptr<Conn> c, std::string param) {
    co_return co_await receiveFile(std::move(c), std::move(param), false);
}

asio::awaitable<std::string> Server::handleAPPE(std::shared_ptr<Conn> c, std::string param) {
    co_return co_await receiveFile(std::move(c), std::move(param), true);
}

asio::awaitable<std::string> Server::receiveFile(std::shared_ptr<Conn> c, std::string param, bool append) {
    if (param.empty()) co_return reply::kSyntaxError;
    std::string path = resolvePath(c->currentDir, param);
    // A REST offset is used up by the next transfer; STOR writes from it, keeping the bytes
    // before it (a resumed upload), APPE always writes at the end.
    const int64_t offset = append ? 0 : c->restOffset;
    c->restOffset = 0;
    if (auto refusal = dataProtectionRefusal(*c)) co_return refusal;
    // The data connection comes first, so that an upload that never gets one leaves an
    // existing file untouched.
    auto data = co_await establishDataConnection(c);
    if (!data) {
        logger.Error("Failed to establish data connection: {}", data.error().message);
        co_return reply::kCantOpenDataConnection;
    }
    tcp::socket& plain = *data;
    // A whole upload goes into an unnamed file that takes the name when it ends, so nobody
    // sees half a file; a resumed or appended one writes in place.
    auto file = append ? c->files->Append(path)
                : offset > 0 ? c->files->OpenWrite(path, {.create = true, .exclusive = false})
                             : c->files->CreateUnpublished(path);
    if (file && offset > 0) {
        if (auto moved = file->Seek(offset); !moved) file = std::unexpected(moved.error());
    }
    if (!file) {
        if (append) logger.Error("Failed to open file for append: {}", file.error().message);
        else logger.Error("Failed to create file: {}", file.error().message);
        closeSocket(plain);
        co_return append ? reply::kCannotOpenFile : reply::kCannotCreateFile;
    }
    if (!co_await c->writeResponse(reply::kDataConnectionOpening)) {
        closeSocket(plain);
        co_return "";
    }
    auto secured = co_await secureDataConnection(c, std::move(plain));
    if (auto* refusal = std::get_if<const char*>(&secured)) {
        (void)file->Close();  // nothing was written; an unnamed file just goes away
        co_return *refusal;
    }
    auto& socket = std::get<net::Stream>(secured);
    // SECURITY: a data connection that moves no bytes for the idle time is cut.
    net::Deadline stalled(socket.Socket());
    stalled.WhileMoving(readTimeout);
    bool serverFailed = false;
    auto outcome = co_await unlessAborted(c, receiveInto(socket, *file, serverFailed));
    closeSocket(socket.Socket());

    // What arrived becomes the file unless our side failed: a client that aborts or drops
    // the connection resumes later from a true prefix. A failure here (full disk, a write or
    // close error) publishes nothing and the old content stays.
    auto finish = [&]() -> core::Result<void> {
        if (serverFailed) return file->Close();  // discarded; the transfer failed already
        if (offset > 0) {
            // A resumed upload ends where its data ended: an old, longer tail must not survive.
            auto end = file->Position();
            if (!end) return std::unexpected(end.error());
            if (auto cut = file->Truncate(*end); !cut) return cut;
        }
        if (file->isPending()) return file->Publish(true);
        return file->Close();
    };
    auto finished = finish();
    if (!outcome) {
        if (!finished) logger.Error("Failed to store file: {}", finished.error().message);
        (void)co_await c->writeResponse(reply::kTransferAborted);
        (void)co_await c->writeResponse(reply::kAbortSuccessful);
        co_return "";
    }
    auto& received = *outcome;
    std::string final = reply::kTransferComplete;
    if (!received) {
        logger.Error("Failed to receive file: {}", received.error().message);
        final = reply::kTransferAborted;
    } else if (!finished) {
        logger.Error("Failed to store file: {}", finished.error().message);
        final = reply::kTransferAborted;
    } else if (stalled.Expired()) {
        // The cut looks like the end of the upload to the reader; the client is told otherwise.
        logger.Error("Failed to receive file: {}", "data connection made no progress");
        final = reply::kTransferAborted;
    }
    (void)co_await c->writeResponse(final);
    co_return "";
}

std::string Server::handleREST(Conn& c, const std::string& param) {
    auto offset = ScanInteger(param);
    if (!offset || *offset < 0) return reply::kBadOffset;
    c.restOffset = *offset;
    logger.Debug("REST offset: {}", *offset);
    return fmt::format("{} Resuming at {}", Reply::PendingFurtherInformation, *offset);
}

std::string Server::handleTYPE(Conn&, const std::string& param) {
    // Every transfer copies bytes unchanged; the type is only acknowledged.
    std::string type = ToUpper(param);
    if (type == "A" || type == "I") return fmt::format("{} Type set to {}", Reply::Ok, type);
    return reply::kTypeNotSupported;
}

}  // namespace tolvane::ftp
