// LIST: the entries of a directory as Unix long-listing lines over the data connection.

#include "ftp/replies.h"
#include "ftp/server.h"

namespace tolvane::ftp {

namespace {

// Listing lines are gathered into writes of about this size.
constexpr size_t kListingBatch = 64 * 1024;

void closeSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

asio::awaitable<std::string> Server::handleLIST(std::shared_ptr<Conn> c, std::string param) {
    // Every argument names a directory; option words such as -la are not recognised.
    std::string dir = param.empty() ? c->currentDir : resolvePath(c->currentDir, param);
    auto data = co_await establishDataConnection(c);
    if (!data) {
        logger.Error("Failed to establish data connection: {}", data.error().message);
        co_return reply::kCantOpenDataConnection;
    }
    tcp::socket socket = std::move(*data);
    std::string final = reply::kTransferComplete;
    if (!co_await c->writeResponse(reply::kDataConnectionOpening)) {
        closeSocket(socket);
        co_return "";
    }
    auto entries = fs.ListDir(dir);
    if (!entries) {
        logger.Error("Failed to list directory: {}", entries.error().message);
        final = reply::kListFailed;
    } else {
        std::string batch;
        auto flush = [&]() -> asio::awaitable<bool> {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
            (void)n;
            batch.clear();
            if (ec) {
                logger.Error("Failed to write directory listing: {}", ec.message());
                co_return false;
            }
            co_return true;
        };
        bool ok = true;
        for (const auto& entry : *entries) {
            batch += formatFileEntry(entry);
            if (batch.size() >= kListingBatch && !(ok = co_await flush())) break;
        }
        if (ok && !batch.empty()) ok = co_await flush();
        if (!ok) final = reply::kListingAborted;
    }
    (void)co_await c->writeResponse(final);
    closeSocket(socket);
    co_return "";
}

}  // namespace tolvane::ftp
