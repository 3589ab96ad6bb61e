// The file transfers: RETR (zero-copy with sendfile), STOR, APPE, REST and TYPE.

#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "core/metrics.h"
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

// Everything that goes with one upload from its command to its final reply.
struct Upload {
    std::string path;
    bool append = false;
    int64_t offset = 0;  // STOR after REST: where the bytes go
    fs::File file;
    bool serverFailed = false;  // our side (the file) failed while receiving
};

// Counts a transfer that ran: aborted by the client, failed (an error, or our side failed
// after the bytes came), or complete with the bytes moved.
void countTransfer(core::Direction direction, const TransferRun& run, int64_t bytes, bool failedAfter) {
    if (run.end == TransferRun::End::refused) return;
    auto result = run.end == TransferRun::End::aborted ? core::TransferResult::aborted
                  : !run.moved || failedAfter          ? core::TransferResult::failed
                                                       : core::TransferResult::complete;
    core::ServerMetrics::Process().TransferEnded(core::Protocol::ftp, direction, result, static_cast<uint64_t>(bytes));
}

void closeSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Makes the bytes moved by a transfer a plain success or failure, keeping their count.
asio::awaitable<core::Result<void>> outcomeOf(asio::awaitable<core::Result<int64_t>> transfer, int64_t& bytes) {
    auto done = co_await std::move(transfer);
    if (!done) co_return core::Fail(done.error());
    bytes = *done;
    co_return core::Result<void>{};
}

// Opens where an upload's bytes go, once its data connection is there (so that an upload
// that never gets one leaves an existing file untouched): a whole upload goes into an unnamed
// file that takes the name when it ends, so nobody sees half a file; a resumed or appended
// one writes in place. The refusal to reply when it cannot be opened.
std::string openUpload(const fs::FileSystem& files, core::Logger& logger, Upload& upload) {
    auto file = upload.append       ? files.Append(upload.path)
                : upload.offset > 0 ? files.OpenWrite(upload.path, {.create = true, .exclusive = false})
                                    : files.CreateUnpublished(upload.path);
    if (file && upload.offset > 0) {
        if (auto moved = file->Seek(upload.offset); !moved) file = std::unexpected(moved.error());
    }
    if (!file) {
        logger.Log(core::LevelOf(file.error().kind), "Failed to {}: {}", upload.append ? "open file for append" : "create file",
                   file.error().message);
        return reply::FailureReply(upload.append ? reply::kAppendFailures : reply::kStoreFailures, file.error().kind);
    }
    upload.file = std::move(*file);
    return {};
}

// What arrived becomes the file unless our side failed: a client that aborts or drops the
// connection resumes later from a true prefix. A failure here (full disk, a write or close
// error, a name that may not be replaced) publishes nothing and the old content stays.
core::Result<void> finishUpload(Upload& upload) {
    if (upload.serverFailed) return upload.file.Close();  // discarded; the transfer failed already
    if (upload.offset > 0) {
        // A resumed upload ends where its data ended: an old, longer tail must not survive.
        auto end = upload.file.Position();
        if (!end) return std::unexpected(end.error());
        if (auto cut = upload.file.Truncate(*end); !cut) return cut;
    }
    if (upload.file.isPending()) return upload.file.Publish(true);
    return upload.file.Close();
}

// The final reply of an upload that ran: the bytes, the stall deadline and the storing each
// have their say.
const char* uploadReply(core::Logger& logger, const TransferRun& run, const core::Result<void>& stored) {
    if (!run.moved) {
        logger.Error("Failed to receive file: {}", run.moved.error().message);
        return reply::kTransferAborted;
    }
    if (!stored) {
        logger.Log(core::LevelOf(stored.error().kind), "Failed to store file: {}", stored.error().message);
        return reply::FailureReply(reply::kPublishFailures, stored.error().kind);
    }
    if (run.stalled) {
        // The cut looks like the end of the upload to the reader; the client is told otherwise.
        logger.Error("Failed to receive file: {}", "data connection made no progress");
        return reply::kTransferAborted;
    }
    return reply::kTransferComplete;
}

}  // namespace

asio::awaitable<TransferRun> Server::runTransfer(std::shared_ptr<Conn> c, std::function<std::string()> ready,
                                                 TransferBody body) {
    TransferRun run;
    if (auto refusal = dataProtectionRefusal(*c)) {
        run.refusal = refusal;
        co_return run;
    }
    auto data = co_await establishDataConnection(c);
    if (!data) {
        logger.Error("Failed to establish data connection: {}", data.error().message);
        run.refusal = reply::kCantOpenDataConnection;
        co_return run;
    }
    if (ready) run.refusal = ready();
    if (!run.refusal.empty()) {
        closeSocket(*data);
        co_return run;
    }
    if (!co_await c->writeResponse(reply::kDataConnectionOpening)) {
        closeSocket(*data);
        co_return run;  // the control connection is gone: nothing more to say
    }
    auto secured = co_await secureDataConnection(c, std::move(*data));
    if (auto* refusal = std::get_if<const char*>(&secured)) {
        run.refusal = *refusal;
        co_return run;
    }
    auto& stream = std::get<net::Stream>(secured);
    // SECURITY: a data connection that moves no bytes for the idle time is cut.
    net::Deadline stalled(stream.Socket());
    stalled.WhileMoving(readTimeout);
    auto moved = co_await unlessAborted(c, body(stream));
    closeSocket(stream.Socket());
    run.stalled = stalled.Expired();
    if (!moved) {
        run.end = TransferRun::End::aborted;
        co_return run;
    }
    run.end = TransferRun::End::finished;
    run.moved = std::move(*moved);
    co_return run;
}

asio::awaitable<std::string> Server::endTransfer(std::shared_ptr<Conn> c, const TransferRun& run, const char* aborted,
                                                 std::string_view what) {
    switch (run.end) {
        case TransferRun::End::refused: co_return run.refusal;
        case TransferRun::End::aborted:
            // A reply that cannot be written means the control connection is gone; the
            // command loop ends it, and there is nobody left to tell.
            (void)co_await c->writeResponse(aborted);
            (void)co_await c->writeResponse(reply::kAbortSuccessful);
            co_return "";
        case TransferRun::End::finished: break;
    }
    if (!run.moved) logger.Error("Failed to {}: {}", what, run.moved.error().message);
    (void)co_await c->writeResponse(run.moved ? reply::kTransferComplete : aborted);  // as above
    co_return "";
}

asio::awaitable<std::string> Server::handleRETR(std::shared_ptr<Conn> c, std::string param) {
    if (param.empty()) co_return reply::kSyntaxError;
    auto file = c->files->Open(resolvePath(c->currentDir, param));
    if (!file) {
        logger.Log(core::LevelOf(file.error().kind), "Failed to open file: {}", file.error().message);
        co_return reply::FailureReply(reply::kRetrieveFailures, file.error().kind);
    }
    // A REST offset is used up by the transfer of a file that opened.
    const int64_t offset = std::exchange(c->restOffset, 0);
    if (offset > 0) {
        if (auto moved = file->Seek(offset); !moved) {
            logger.Error("Failed to seek to offset {}: {}", offset, moved.error().message);
            co_return reply::kCannotSeek;
        }
    }
    int64_t sent = 0;
    auto run = co_await runTransfer(c, {}, [&](net::Stream& stream) {
        return outcomeOf(sendFileToClient(stream, *file, offset), sent);
    });
    (void)file->Close();  // read-only: nothing is lost when closing fails
    countTransfer(core::Direction::download, run, sent, false);
    co_return co_await endTransfer(c, run, reply::kTransferAborted, "transfer file");
}

asio::awaitable<std::string> Server::handleSTOR(std::shared_ptr<Conn> c, std::string param) {
    co_return co_await receiveFile(std::move(c), std::move(param), false);
}

asio::awaitable<std::string> Server::handleAPPE(std::shared_ptr<Conn> c, std::string param) {
    co_return co_await receiveFile(std::move(c), std::move(param), true);
}

asio::awaitable<std::string> Server::receiveFile(std::shared_ptr<Conn> c, std::string param, bool append) {
    if (param.empty()) co_return reply::kSyntaxError;
    // A REST offset is used up by the next transfer; STOR writes from it, keeping the bytes
    // before it (a resumed upload), APPE always writes at the end.
    const int64_t rest = std::exchange(c->restOffset, 0);
    Upload upload;
    upload.path = resolvePath(c->currentDir, param);
    upload.append = append;
    upload.offset = append ? 0 : rest;
    int64_t received = 0;
    auto run = co_await runTransfer(
        c, [&] { return openUpload(*c->files, logger, upload); },
        [&](net::Stream& stream) { return outcomeOf(receiveInto(stream, upload.file, upload.serverFailed), received); });
    if (run.end == TransferRun::End::refused) {
        if (upload.file.isOpen()) (void)upload.file.Close();  // nothing was written; an unnamed file just goes away
        co_return run.refusal;
    }
    auto stored = finishUpload(upload);
    countTransfer(core::Direction::upload, run, received, !stored || run.stalled);
    if (run.end == TransferRun::End::aborted) {
        if (!stored) logger.Log(core::LevelOf(stored.error().kind), "Failed to store file: {}", stored.error().message);
        co_return co_await endTransfer(c, run, reply::kTransferAborted, "store file");
    }
    (void)co_await c->writeResponse(uploadReply(logger, run, stored));  // a gone connection is the loop's to end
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
