// The FTP server object: construction, settings, the control listener with its accept loop,
// the registry of control connections and Shutdown.

#include "ftp/server.h"

#include <cerrno>

#include <fmt/format.h>

#include "ftp/listen.h"
#include "net/socket_options.h"

namespace tolvane::ftp {

namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{60};
// How long the accept loop waits before it looks again while the connection limit holds.
constexpr std::chrono::milliseconds kLimitPause{100};
constexpr int kMaxPort = 65535;

}  // namespace

Conn::Conn(tcp::socket socket, Server& owner)
    : conn(std::move(socket)),
      server(&owner),
      dataReady(conn.get_executor(), asio::steady_timer::time_point::max()),
      LastActivity(std::chrono::system_clock::now()) {
    boost::system::error_code ec;
    localEndpoint = conn.local_endpoint(ec);
    peerEndpoint = conn.remote_endpoint(ec);
}

asio::awaitable<core::Result<void>> Conn::writeResponse(std::string text) {
    text += "\r\n";
    auto [ec, n] = co_await asio::async_write(conn, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return core::Fail(fmt::format("write tcp: {}", ec.message()));
    co_return core::Result<void>{};
}

void Conn::setDataConn(tcp::socket socket) {
    if (dataConn) {
        boost::system::error_code ignored;
        dataConn->close(ignored);
    }
    dataConn.emplace(std::move(socket));
    dataReady.cancel();
}

std::optional<tcp::socket> Conn::getDataConn() {
    std::optional<tcp::socket> taken;
    taken.swap(dataConn);
    return taken;
}

void Conn::closeDataListener() {
    if (!dataTcpListener) return;
    dataTcpListener->Close();
    dataTcpListener.reset();
}

void Conn::closeAll() {
    boost::system::error_code ignored;
    closeDataListener();
    if (dataConn) dataConn->close(ignored);
    dataConn.reset();
    conn.close(ignored);
}

Server::Server(asio::io_context& io, const core::FTPConfig* cfg, const core::AuthManager* auth, const fs::FileSystem& files,
               core::Logger* log)
    : io_(io),
      ownAuth_(auth ? nullptr : std::make_unique<core::AuthManager>()),
      ownLogger_(log ? nullptr : std::make_unique<core::Logger>(core::Level::INFO)),
      authManager(auth ? *auth : *ownAuth_),
      fs(files),
      logger(log ? *log : *ownLogger_),
      startTime(std::chrono::system_clock::now()),
      startMono_(std::chrono::steady_clock::now()) {
    if (cfg) {
        config = *cfg;
    } else {
        config = core::FTPConfig{false, "", "Welcome"};
    }
}

std::shared_ptr<Server> Server::NewServer(asio::io_context& io, const core::FTPConfig* config,
                                          const core::AuthManager* authManager, const fs::FileSystem* fs,
                                          core::Logger* logger) {
    if (!fs) return nullptr;
    return std::shared_ptr<Server>(new Server(io, config, authManager, *fs, logger));
}

void Server::SetMaxConnections(int n) {
    std::unique_lock lock(mu);
    maxConn = n;
}

void Server::SetReadTimeout(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu);
    readTimeout = timeout;
}

void Server::SetPassivePortRange(int start, int end) {
    std::unique_lock lock(mu);
    if (start <= 0 || end < start) return;
    passivePortStart = start;
    passivePortEnd = end;
    passivePort.store(start - 1);
}

size_t Server::ConnCount() const {
    std::shared_lock lock(mu);
    return connections.size();
}

core::Result<void> Server::Start(std::stop_token stop, int64_t port) {
    if (port < 1 || port > kMaxPort) return core::Fail(core::ErrorKind::invalid_argument, fmt::format("invalid port: {}", port));
    auto acceptor = ListenAll(asio::make_strand(io_), static_cast<uint16_t>(port));
    if (!acceptor) return core::Fail(core::Wrap("failed to start FTP server", acceptor.error()));
    listener = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    boundPort_ = port;
    logger.Info("FTP server started on port {}", port);
    asio::co_spawn(listener->get_executor(), acceptLoop(std::move(stop)), asio::detached);
    return {};
}

asio::awaitable<void> Server::acceptLoop(std::stop_token stop) {
    auto self = shared_from_this();
    auto acceptor = listener;
    asio::steady_timer pause(acceptor->get_executor());
    for (;;) {
        if (stop.stop_requested()) {
            Shutdown();
            co_return;
        }
        size_t count;
        int limit;
        {
            std::shared_lock lock(mu);
            count = connections.size();
            limit = maxConn;
        }
        if (limit > 0 && count >= static_cast<size_t>(limit)) {
            // New clients wait in the kernel's queue of pending connections meanwhile.
            logger.Warn("Max connections reached: {}/{}", count, limit);
            pause.expires_after(kLimitPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (!acceptor->is_open()) co_return;
        auto [ec, accepted] = co_await acceptor->async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            logger.Error("Failed to accept connection: {}", ec.message());
            if (stop.stop_requested() || !acceptor->is_open()) co_return;
            // Out of descriptors or memory: retrying at once would only spin and flood the log.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                ec.value() == ENFILE) {
                pause.expires_after(kLimitPause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        tcp::socket socket(std::move(accepted));  // bound to a strand of its own
        net::SetKeepAlive(socket, kKeepAlivePeriod);
        // Replies are small writes in a row ("150" then "226"): without this, each waits for
        // the client's delayed acknowledgement of the one before.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, handleConnection(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Server::handleConnection(tcp::socket socket) {
    auto self = shared_from_this();
    auto c = std::make_shared<Conn>(std::move(socket), *this);
    {
        std::unique_lock lock(mu);
        connections.emplace(c.get(), c);
    }
    try {
        if (co_await sendWelcome(*c)) co_await handleCommands(c);
    } catch (const std::exception& e) {
        logger.Error("Connection failed: {}", e.what());
    }
    {
        std::unique_lock lock(mu);
        connections.erase(c.get());
    }
    c->closeAll();
}

asio::awaitable<bool> Server::sendWelcome(Conn& c) {
    if (!config) co_return false;
    auto written = co_await c.writeResponse(fmt::format("220 {}", config->WelcomeMessage));
    co_return written.has_value();
}

void Server::Shutdown() {
    logger.Info("Shutting down FTP server");
    if (listener) {
        auto acceptor = listener;
        asio::post(acceptor->get_executor(), [acceptor] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    }
    std::unique_lock lock(mu);
    for (auto& [key, c] : connections) {
        // Sockets are closed on their own session's strand; the pending read then fails.
        asio::post(c->conn.get_executor(), [c = c] { c->closeAll(); });
    }
    connections = {};
}

}  // namespace tolvane::ftp
