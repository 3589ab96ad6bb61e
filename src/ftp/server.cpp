// The FTP server object: construction, settings, the control listener (the shared accept
// loop of net) and the registry of control connections.

#include "ftp/server.h"

#include <algorithm>

#include <fmt/format.h>

#include "ftp/replies.h"
#include "net/socket_options.h"
#include "net/spawn.h"

namespace tolvane::ftp {

namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{60};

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
    peerEndpoint = admission.Client();
}

asio::awaitable<core::Result<void>> Conn::writeResponse(std::string text) {
    text += "\r\n";
    [[maybe_unused]] auto [ec, n] = co_await asio::async_write(conn, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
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

Server::Server(net::EventLoops& loops, const core::FTPConfig* cfg, const core::AuthManager* auth, const fs::FileSystem& files,
               core::Logger* log)
    : loops_(loops),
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
            {.succeeded = "User {} authenticated", .failed = "Authentication failed for user: {}",
             .protocol = core::Protocol::ftp}) {
    passivePlaces_.SetRange(passivePortEnd - passivePortStart + 1);
}

std::shared_ptr<Server> Server::NewServer(net::EventLoops& loops, const core::FTPConfig* config,
                                          const core::AuthManager* authManager, const fs::FileSystem* fs,
                                          core::Logger* logger) {
    if (!fs) return nullptr;
    return std::shared_ptr<Server>(new Server(loops, config, authManager, *fs, logger));
}

std::shared_ptr<Server> Server::FromConfig(net::EventLoops& loops, const core::Config& cfg, const core::AuthManager& auth,
                                           const fs::FileSystem& files, core::Logger& log, const net::ServerTls& tls,
                                           std::optional<asio::ip::address_v4> passiveAddress) {
    auto server = NewServer(loops, &cfg.FTP, &auth, &files, &log);
    server->passiveAddress_ = passiveAddress;
    if (cfg.FTP.ProxyProtocol) server->proxies_ = cfg.Server.TrustedProxies;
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

void Server::SetLoginThrottle(state::LoginFailures* throttle) {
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
    if (auto valid = net::CheckPort(port); !valid) return core::Fail(valid.error());
    net::Listener::Options options;
    options.name = "FTP";
    options.protocol = core::Protocol::ftp;
    // SECURITY: clients that have not logged in yet are few per address; logged-in sessions
    // are bounded by the connection limit only (many users may share one address).
    options.limits.perAddress = config.MaxPerAddress;
    options.refusalText = std::string(reply::kTooManyFromAddress) + "\r\n";
    // Beyond the connection limit a new client is told so and closed.
    options.full = [weak = weak_from_this()]() -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        std::shared_lock lock(self->mu);
        if (self->maxConn > 0 && self->connections.size() >= static_cast<size_t>(self->maxConn))
            return fmt::format("Max connections reached: {}/{}", self->connections.size(), self->maxConn);
        return std::nullopt;
    };
    options.fullText = std::string(reply::kTooManyConnections) + "\r\n";
    // Each session is pinned to one loop: its handlers and its passive accept never meet
    // another thread.
    options.connectionExecutor = [&loops = loops_] { return loops.Next(); };
    options.proxies = proxies_;
    auto opened = net::Listener::Open(loops_.Next(), port, std::move(options), logger);
    if (!opened) return core::Fail(core::Wrap("failed to start FTP server", opened.error()));
    listener = std::move(*opened);
    boundPort_ = listener->Port();
    logger.Info("FTP server started on port {}", boundPort_);
    listener->Run(std::move(stop), [self = shared_from_this()](tcp::socket socket, net::Admission admission) {
        net::SetKeepAlive(socket, kKeepAlivePeriod);
        // Replies are small writes in a row ("150" then "226"): without this, each waits for
        // the client's delayed acknowledgement of the one before.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        // Registered here, before the next accept, so that the connection limit counts it.
        auto c = std::make_shared<Conn>(std::move(socket), std::move(admission), *self);
        {
            std::unique_lock lock(self->mu);
            self->connections.emplace(c.get(), c);
        }
        net::Spawn(executor, self->handleConnection(std::move(c)), self->logger, "FTP session");
    });
    return {};
}

asio::awaitable<void> Server::handleConnection(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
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
