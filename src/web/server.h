#pragma once
// The web file manager's HTTP server: Beast on the process's event loops, one coroutine per
// connection (pinned to one loop) with keep-alive, a static route table, the request log and
// the guard that turns a failing handler into a 500.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "core/auth.h"
#include "core/config.h"
#include "core/error.h"
#include "core/logger.h"
#include "fs/file_system.h"
#include "net/asio.h"
#include "net/deadline.h"
#include "net/event_loops.h"
#include "net/listener.h"
#include "net/service.h"
#include "net/login_gate.h"
#include "net/stream.h"
#include "net/tls.h"
#include "state/shared_state.h"

namespace tolvane::web {

class Exchange;
struct ConnectionScratch;

class Server : public net::Service, public std::enable_shared_from_this<Server> {
public:
    // Connections and the accept loop run on `loops`, which outlive the server.
    static std::shared_ptr<Server> NewServer(net::EventLoops& loops, const core::WebConfig& config,
                                             core::AuthManager& authManager, fs::FileSystem& fs, core::Logger& logger);
    // The server as the configuration describes it; `tls` is the context made for the servers
    // that speak TLS (or why there is none).
    static std::shared_ptr<Server> FromConfig(net::EventLoops& loops, const core::Config& config,
                                              core::AuthManager& authManager, fs::FileSystem& fs, core::Logger& logger,
                                              const net::ServerTls& tls);

    // Binds to every interface at the port (0: a free one, see Port), starts the session
    // sweep, all before it returns; the accept loop then serves until the stop token fires.
    core::Result<void> Start(std::stop_token stop, int64_t port) override;
    // Serves HTTPS only, with this context; to be set before Start.
    void SetTls(std::shared_ptr<net::ssl::context> context) { tls_ = std::move(context); }
    bool Secure() const { return tls_ != nullptr; }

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

    // Where the sessions live, when not in this server alone; set before Start, and
    // outlives the server.
    void SetSessionStore(state::SessionStore& store) { sessions_ = &store; }
    state::SessionStore& Sessions() { return *sessions_; }
    void SetLoginThrottle(state::LoginFailures* throttle) override { gate_.SetThrottle(throttle); }
    uint16_t Port() const override { return listener_ ? listener_->Port() : 0; }

private:
    Server(net::EventLoops& loops, const core::WebConfig& config, core::AuthManager& authManager, fs::FileSystem& fs,
           core::Logger& logger);

    struct ConnectionLimits;
    net::asio::awaitable<void> serveConnection(net::tcp::socket socket, net::Admission admission);
    // Runs the TLS handshake; a client that speaks plain HTTP is told to use HTTPS instead.
    net::asio::awaitable<bool> startTls(net::Stream& stream);
    // Serves one request of the connection; false when the connection is to end.
    net::asio::awaitable<bool> serveRequest(net::Stream& socket, boost::beast::flat_buffer& buffer, net::Deadline& deadline,
                                            const ConnectionLimits& limits, bool first, const std::string& client,
                                            ConnectionScratch& scratch);
    net::asio::awaitable<void> dispatch(Exchange& ex);
    net::asio::awaitable<void> cleanupSessions(std::stop_token stop);
    net::asio::awaitable<void> renderTemplate(Exchange& ex, std::string_view name);
    void renewSessionCookie(Exchange& ex, const std::string& id) const;
    // The answer for a request whose session the store could not confirm.
    net::asio::awaitable<void> sendStoreUnavailable(Exchange& ex);
    void logRequest(const Exchange& ex, std::chrono::steady_clock::duration took) const;

    const core::WebConfig config_;
    core::AddressNetworks proxies_;  // balancers whose connections begin with a PROXY header
    core::AuthManager& authManager_;
    fs::FileSystem& sharedFs_;  // requests work through their user's view of it (Exchange::files)
    core::Logger& logger_;
    std::unique_ptr<state::SessionStore> ownSessions_;  // until SetSessionStore names others
    state::SessionStore* sessions_;
    net::EventLoops& loops_;
    std::shared_ptr<net::Listener> listener_;
    std::shared_ptr<net::ssl::context> tls_;
    std::optional<core::Error> tlsError_;  // TLS was asked for and could not be set up
    bool colourLog_;
    // The login route and every protected request go through it.
    net::LoginGate gate_{authManager_, sharedFs_, logger_,
                         {.succeeded = "User logged in via web: {}", .failed = "Login failed for user: {}",
                          .protocol = core::Protocol::web}};
};

}  // namespace tolvane::web
