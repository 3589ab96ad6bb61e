#pragma once
// The web file manager's HTTP server: Beast over the shared io_context, one coroutine per
// connection with keep-alive, a static route table, the request log and the guard that turns
// a failing handler into a 500.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/auth.h"
#include "core/config.h"
#include "core/error.h"
#include "core/logger.h"
#include "fs/file_system.h"
#include "net/asio.h"
#include "web/sessions.h"

namespace tolvane::web {

class Exchange;

class Server {
public:
    static std::shared_ptr<Server> NewServer(const core::WebConfig& config, core::AuthManager& authManager,
                                             fs::FileSystem& fs, core::Logger& logger);

    // Logs the start, starts the session sweep and binds to every interface at the port, all
    // before it returns; the awaitable it returns serves until Stop closes the listener, or
    // completes at once with the error when the port could not be used.
    // The awaitable is to run on ListenerStrand(), which Start sets.
    net::asio::awaitable<core::Result<void>> Start(net::asio::io_context& io, std::stop_token stop, int64_t port);
    net::asio::any_io_executor ListenerStrand() const { return listenerStrand_; }
    // Closes the listener; connections in progress run to their end.
    core::Result<void> Stop();

    // Request handlers (public for the route table).
    net::asio::awaitable<void> handleIndex(Exchange& ex);
    net::asio::awaitable<void> handleLogin(Exchange& ex);
    net::asio::awaitable<void> handleLoginAPI(Exchange& ex);
    net::asio::awaitable<void> handleLogoutAPI(Exchange& ex);
    net::asio::awaitable<void> handleList(Exchange& ex);
    net::asio::awaitable<void> handleDownload(Exchange& ex);
    net::asio::awaitable<void> handleUpload(Exchange& ex);
    net::asio::awaitable<void> handleDelete(Exchange& ex);
    net::asio::awaitable<void> handleRename(Exchange& ex);
    net::asio::awaitable<void> handleMkdir(Exchange& ex);
    net::asio::awaitable<void> handleZip(Exchange& ex);
    // Lets the request through (true) only with a live session; answers 401 otherwise.
    net::asio::awaitable<bool> authRequired(Exchange& ex);

    SessionStore& Sessions() { return sessions_; }

private:
    Server(const core::WebConfig& config, core::AuthManager& authManager, fs::FileSystem& fs, core::Logger& logger);

    core::Result<std::shared_ptr<net::tcp::acceptor>> listen(net::asio::any_io_executor executor, int64_t port);
    static net::asio::awaitable<core::Result<void>> failed(core::Error error);
    net::asio::awaitable<core::Result<void>> serve();
    net::asio::awaitable<void> acceptLoop();
    net::asio::awaitable<void> serveConnection(net::tcp::socket socket);
    net::asio::awaitable<void> dispatch(Exchange& ex);
    net::asio::awaitable<void> cleanupSessions(std::stop_token stop);
    net::asio::awaitable<void> renderTemplate(Exchange& ex, std::string_view name);
    void renewSessionCookie(Exchange& ex, const std::string& id) const;
    void logRequest(const Exchange& ex, std::chrono::steady_clock::duration took) const;

    const core::WebConfig& config_;
    core::AuthManager& authManager_;
    fs::FileSystem& fs_;
    core::Logger& logger_;
    SessionStore sessions_;
    net::asio::io_context* io_ = nullptr;
    net::asio::any_io_executor listenerStrand_;  // the acceptor and its loop
    std::shared_ptr<net::tcp::acceptor> acceptor_;
    bool colourLog_;
};

}  // namespace tolvane::web
