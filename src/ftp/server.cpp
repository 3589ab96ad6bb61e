// The FTP server object: construction, settings, the control listener (the shared accept
// loop of net) and the registry of control connections.

#include "ftp/server.h"

#include <algorithm>

#include <fmt/format.h>

#include "ftp/listen.h"
#include "ftp/replies.h"
#include "net/socket_options.h"
#include "net/spawn.h"

namespace tolvane::ftp {

namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{60};
constexpr int kListenBacklog = 128;

// What a server made without a configuration uses.
core::FTPConfig unconfigured() {
    core::FTPConfig config;
    config.Enable = false;
    config.WelcomeMessage = "Welcome";
    return config;
}

}  // namespace

Conn::Conn(tcp::socket socket, net::Admission entry, Server& owner)
    : conn(std::move(socket)),
      admission(std::move(entry)),
      server(&owner),
      dataReady(conn.get_executor(), asio::steady_timer::time_point::max()) {
    boost::system::error_code ec;
    localEndpoint = conn.Socket().local_endpoint(ec);
    peerEndpoint = conn.Socket().remote_endpoint(ec);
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
    // A connection accepted for an earlier PASV or EPSV and never used (its command failed
    // before the transfer) belongs to that setup: a transfer after the next one must not
    // send into it while the client waits on the new port.
    if (dataConn) {
        boost::system::error_code ignored;
        dataConn->close(ignored);
        dataConn.reset();
    }
    if (!dataTcpListener) return;
    dataTcpListener->Close();
    dataTcpListener.reset();
}

void Conn::closeAll() {
    boost::system::error_code ignored;
    closeDataListener();
    if (dataConn) dataConn->close(ignored);
    dataConn.reset();
    conn.Close();
}

Server::Server(asio::io_context& io, const core::FTPConfig* cfg, const core::AuthManager* auth, const fs::FileSystem& files,
               core::Logger* log)
    : io_(io),
      config(cfg ? *cfg : unconfigured()),
      ownAuth_(auth ? nullptr : std::make_unique<core::AuthManager>()),
      ownLogger_(log ? nullptr : std::make_unique<core::Logger>(core::Level::INFO)),
      authManager(auth ? *auth : *ownAuth_),
      sharedFs(files),
      logger(log ? *log : *ownLogger_),
      passivePort(config.PassivePorts.First - 1),
      passivePortStart(config.PassivePorts.First),
      passivePortEnd(config.PassivePorts.Last),
      startTime(std::chrono::system_clock::now()),
      startMono_(std::chrono::steady_clock::now()),
      loginTimeout(config.LoginTimeout),
      gate_(authManager, sharedFs, logger,
            {.succeeded = "User {} authenticated", .failed = "Authentication failed for user: {}"}) {}

std::shared_ptr<Server> Server::NewServer(asio::io_context& io, const core::FTPConfig* config,
                                          const core::AuthManager* authManager, const fs::FileSystem* fs,
                                          core::Logger* logger) {
    if (!fs) return nullptr;
    return std::shared_ptr<Server>(new Server(io, config, authManager, *fs, logger));
}

std::shared_ptr<Server> Server::FromConfig(asio::io_context& io, const core::Config& cfg, const core::AuthManager& auth,
                                           const fs::FileSystem& files, core::Logger& log, const net::ServerTls& tls) {
    auto server = NewServer(io, &cfg.FTP, &auth, &files, &log);
    server->SetMaxConnections(static_cast<int>(std::min<int64_t>(cfg.Server.MaxConnections, INT32_MAX)));
    server->SetReadTimeout(cfg.Server.Timeout);
    server->SetMaxLoginFailures(cfg.Login.FTPMaxFailures);
    if (cfg.FTP.TLS != core::FTPTLSMode::off) {
        if (tls) server->SetTls(*tls, cfg.FTP.TLS, cfg.FTP.RequireSessionReuse);
        else server->tlsError_ = core::Wrap("failed to set up TLS", tls.error());
    }
    return server;
}

void Server::SetMaxConnections(int n) {
    std::unique_lock lock(mu);
    maxConn = n;
}

void Server::SetReadTimeout(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu);
    readTimeout = timeout;
}

void Server::SetLoginThrottle(net::LoginThrottle* throttle) {
    std::unique_lock lock(mu);
    gate_.SetThrottle(throttle);
}

void Server::SetMaxLoginFailures(int n) {
    std::unique_lock lock(mu);
    maxLoginFailures_ = std::max(n, 0);
}

size_t Server::ConnCount() const {
    std::shared_lock lock(mu);
    return connections.size();
}

core::Result<void> Server::Start(std::stop_token stop, int64_t port) {
    // SECURITY: a server that was asked for TLS and cannot offer it does not serve in clear.
    if (tlsError_) return core::Fail(*tlsError_);
    if (port < 1 || port > core::kMaxPort) return core::Fail(core::ErrorKind::invalid_argument, fmt::format("invalid port: {}", port));
    net::Listener::Options options;
    options.name = "FTP";
    options.backlog = kListenBacklog;
    // SECURITY: clients that have not logged in yet are few per address; logged-in sessions
    // are bounded by the connection limit only (many users may share one address).
    options.limits.perAddress = config.MaxPerAddress;
    options.refusalText = std::string(reply::kTooManyFromAddress) + "\r\n";
    // While the connection limit holds, new clients wait in the kernel's queue.
    options.holdBack = [weak = weak_from_this()]() -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        std::shared_lock lock(self->mu);
        if (self->maxConn > 0 && self->connections.size() >= static_cast<size_t>(self->maxConn))
            return fmt::format("Max connections reached: {}/{}", self->connections.size(), self->maxConn);
        return std::nullopt;
    };
    auto opened = net::Listener::Open(io_, static_cast<uint16_t>(port), std::move(options), logger);
    if (!opened) return core::Fail(core::Wrap("failed to start FTP server", ListenError(static_cast<uint16_t>(port), opened.error())));
    listener = std::move(*opened);
    boundPort_ = port;
    logger.Info("FTP server started on port {}", port);
    listener->Run(std::move(stop), [self = shared_from_this()](tcp::socket socket, net::Admission admission) {
        net::SetKeepAlive(socket, kKeepAlivePeriod);
        // Replies are small writes in a row ("150" then "226"): without this, each waits for
        // the client's delayed acknowledgement of the one before.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        net::Spawn(executor, self->handleConnection(std::move(socket), std::move(admission)), self->logger, "FTP session");
    });
    return {};
}

asio::awaitable<void> Server::handleConnection(tcp::socket socket, net::Admission admission) {
    auto self = shared_from_this();
    auto c = std::make_shared<Conn>(std::move(socket), std::move(admission), *this);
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
    auto written = co_await c.writeResponse(fmt::format("{} {}", Reply::ServiceReady, config.WelcomeMessage));
    co_return written.has_value();
}
}  // namespace tolvane::ftp
