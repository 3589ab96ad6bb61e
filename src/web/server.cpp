#include "web/server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/platform.h"
#include "net/deadline.h"
#include "net/socket_options.h"
#include "net/spawn.h"
#include "state/memory_state.h"
#include "web/assets.h"
#include "web/exchange.h"

namespace tolvane::web {
namespace {

using namespace std::chrono_literals;
using Handler = asio::awaitable<void> (Server::*)(Exchange&);

// Period of the sweep that drops idle sessions.
constexpr auto kSweepPeriod = 300s;
// How long a closing connection keeps reading what the client still sends, so that the
// answer is not lost to a reset.
constexpr auto kLingerTime = 1s;
constexpr uint64_t kMaxLingerBytes = 64ull * 1024 * 1024;
// Most bytes taken in one read of what a keep-alive client has already sent (as a head read takes).
constexpr size_t kReadAheadBytes = 64 * 1024;
// Time a client gets to open TLS (its first byte and the whole handshake).
constexpr auto kTlsHandshakeTime = 30s;
// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::string_view kPlainHttpRefusal = "400 Bad Request";
constexpr std::string_view kPlainHttpText = "This server speaks HTTPS only: use an https:// address.";

struct Route {
    http::verb method;
    std::string_view path;  // full path; for a wildcard route the prefix before the wildcard
    bool wildcard;          // the rest of the path, from its "/", goes to Exchange::wildcard
    bool needsSession;      // behind authRequired
    Handler handler;
    bool writes = false;    // changes the tree: refused to an account without the right to write
};

const Route kRoutes[] = {
    {http::verb::get, "/", false, false, &Server::handleIndex},
    {http::verb::get, "/login", false, false, &Server::handleLogin},
    {http::verb::post, "/api/login", false, false, &Server::handleLoginAPI},
    {http::verb::post, "/api/logout", false, false, &Server::handleLogoutAPI},
    {http::verb::get, "/api/list", false, true, &Server::handleList},
    {http::verb::get, "/api/download", true, true, &Server::handleDownload},
    {http::verb::post, "/api/upload", false, true, &Server::handleUpload, true},
    {http::verb::post, "/api/delete", false, true, &Server::handleDelete, true},
    {http::verb::post, "/api/rename", false, true, &Server::handleRename, true},
    {http::verb::post, "/api/mkdir", false, true, &Server::handleMkdir, true},
    {http::verb::get, "/api/zip", false, true, &Server::handleZip},
};

const Route* findRoute(http::verb method, std::string_view path, std::string* wildcard) {
    for (const auto& route : kRoutes) {
        if (route.method != method) continue;
        if (!route.wildcard && path == route.path) return &route;
        if (route.wildcard && path.size() > route.path.size() && path.starts_with(route.path) &&
            path[route.path.size()] == '/') {
            *wildcard = std::string(path.substr(route.path.size()));
            return &route;
        }
    }
    return nullptr;
}

// The registered form of a path that differs from a route by one trailing slash.
std::optional<std::string> trailingSlashTarget(http::verb method, std::string_view path) {
    std::string toggled = path.ends_with('/') && path.size() > 1 ? std::string(path.substr(0, path.size() - 1))
                                                                  : std::string(path) + "/";
    for (const auto& route : kRoutes) {
        if (route.method != method) continue;
        if (!route.wildcard && toggled == route.path) return toggled;
        if (route.wildcard && toggled == std::string(route.path) + "/") return toggled;
    }
    return std::nullopt;
}

// The request log's local time ("2006/01/02 - 15:04:05"), formatted once per second on each
// thread rather than for every line.
std::string_view localTimeText(std::time_t now) {
    thread_local std::time_t formattedAt = -1;
    thread_local std::array<char, 64> text{};
    thread_local size_t length = 0;
    if (now != formattedAt) {
        std::tm local{};
        localtime_r(&now, &local);
        length = fmt::format_to_n(text.data(), text.size(), "{:%Y/%m/%d - %H:%M:%S}", local).size;
        length = std::min(length, text.size());
        formattedAt = now;
    }
    return std::string_view(text.data(), length);
}

std::string_view statusColour(unsigned status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[90;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    if (method == "OPTIONS") return "\x1b[90;47m";
    return "\x1b[0m";
}

// SECURITY: a call that changes something, sent by a page of another origin (cross-site
// request forgery), is refused. Browsers name the page's origin on every such call; a client
// that names none (curl, scripts) is not a browser acting for someone else's page.
bool crossSite(const Exchange& ex) {
    if (ex.Verb() != http::verb::post || !ex.Target().path.starts_with("/api/")) return false;
    std::string_view source = ex.Header(http::field::origin);
    if (source.empty()) source = ex.Header(http::field::referer);
    return !source.empty() && !SameOrigin(source, ex.Header(http::field::host));
}

// Moves into the buffer what the client has sent already, without waiting; false when nothing
// was there.
bool takeArrived(tcp::socket& socket, beast::flat_buffer& buffer) {
    size_t got = net::ReceiveArrived(socket, buffer.prepare(beast::read_size(buffer, kReadAheadBytes)));
    buffer.commit(got);
    return got > 0;
}

// Writes a whole fixed answer for a request that never reached the router, then closes.
asio::awaitable<void> writeRaw(net::Stream& socket, std::string_view status) {
    std::string text = fmt::format(
        "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\nContent-Length: {1}\r\n\r\n{0}",
        status, status.size());
    co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Stops sending, then reads and drops what the client still sends for a short while, so the
// answer already written reaches it instead of a reset.
asio::awaitable<void> lingeringClose(net::Stream& stream) {
    // TLS ends with its close_notify first, so the client knows the answer is whole.
    co_await stream.ShutdownTls(kLingerTime);
    tcp::socket& socket = stream.Socket();
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    net::Deadline deadline(socket);
    deadline.Within(kLingerTime);
    std::array<char, 16 * 1024> sink;
    for (uint64_t total = 0; total < kMaxLingerBytes;) {
        auto [e, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (e) break;
        total += n;
    }
    socket.close(ec);
}

// Writes the whole fixed answer to a request that cannot be served, then closes.
asio::awaitable<void> refuseRequest(net::Stream& socket, std::string_view status) {
    co_await writeRaw(socket, status);
    co_await lingeringClose(socket);
}

}  // namespace

Server::Server(net::EventLoops& loops, const core::WebConfig& config, core::AuthManager& authManager, fs::FileSystem& fs,
               core::Logger& logger)
    : config_(config),
      authManager_(authManager),
      sharedFs_(fs),
      logger_(logger),
      ownSessions_(std::make_unique<state::MemorySessions>(config.SessionTimeout, logger)),
      sessions_(ownSessions_.get()),
      loops_(loops),
      colourLog_(::isatty(1) == 1) {}

std::shared_ptr<Server> Server::NewServer(net::EventLoops& loops, const core::WebConfig& config,
                                          core::AuthManager& authManager, fs::FileSystem& fs, core::Logger& logger) {
    return std::shared_ptr<Server>(new Server(loops, config, authManager, fs, logger));
}

std::shared_ptr<Server> Server::FromConfig(net::EventLoops& loops, const core::Config& config, core::AuthManager& authManager,
                                           fs::FileSystem& fs, core::Logger& logger, const net::ServerTls& tls) {
    auto server = NewServer(loops, config.Web, authManager, fs, logger);
    if (config.Web.ProxyProtocol) server->proxies_ = config.Server.TrustedProxies;
    if (config.Web.TLS) {
        if (tls) server->SetTls(*tls);
        else server->tlsError_ = core::Wrap("failed to set up TLS", tls.error());
    }
    return server;
}

core::Result<void> Server::Start(std::stop_token stop, int64_t port) {
    // SECURITY: a server that was asked for TLS and cannot offer it does not serve in clear.
    if (tlsError_) return core::Fail(*tlsError_);
    logger_.Info("Web server starting on port {}", port);
    net::Listener::Options options;
    options.name = "Web";
    options.protocol = core::Protocol::web;
    // SECURITY: one address, and all clients together, hold a bounded number of connections.
    options.limits.perAddress = config_.MaxPerAddress;
    options.limits.total = config_.MaxConnections;
    // Each connection lives on one loop's thread: nothing it does waits for a strand, and
    // the loops share no queue.
    options.connectionExecutor = [&loops = loops_] { return loops.Next(); };
    options.proxies = proxies_;
    auto opened = net::Listener::Open(loops_.Next(), port, std::move(options), logger_);
    if (!opened) return core::Fail(core::Wrap("failed to start web server", opened.error()));
    listener_ = std::move(*opened);
    net::Spawn(loops_.Next(), cleanupSessions(stop), logger_, "web session sweep");
    listener_->Run(std::move(stop), [self = shared_from_this()](tcp::socket socket, net::Admission admission) {
        // Every answer is written whole (or its head is marked as followed by the file), so
        // small segments need no holding back.
        boost::system::error_code optionError;
        socket.set_option(tcp::no_delay(true), optionError);
        auto executor = socket.get_executor();
        net::Spawn(executor, self->serveConnection(std::move(socket), std::move(admission)), self->logger_, "web connection");
    });
    return {};
}

asio::awaitable<bool> Server::startTls(net::Stream& stream) {
    // Peek at the first byte: a TLS client starts with a handshake record, anything else is a
    // browser or tool speaking plain HTTP to this port.
    tcp::socket& socket = stream.Socket();
    net::Deadline deadline(socket, net::Deadline::Expiry::cancel);
    deadline.Within(kTlsHandshakeTime);
    unsigned char first = 0;
    auto [peekError, n] = co_await socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                        asio::as_tuple(asio::use_awaitable));
    deadline.Clear();
    if (peekError || n == 0) co_return false;
    if (first != kTlsHandshakeRecord) {
        std::string text = fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: {}\r\n\r\n{}\n",
            kPlainHttpRefusal, kPlainHttpText.size() + 1, kPlainHttpText);
        co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_await lingeringClose(stream);
        co_return false;
    }
    auto ec = co_await stream.AcceptTls(*tls_, std::chrono::duration_cast<std::chrono::milliseconds>(kTlsHandshakeTime));
    if (ec) {
        stream.Close();
        co_return false;
    }
    co_return true;
}

// The time limits of one connection's phases, and its head's size limit.
struct Server::ConnectionLimits {
    net::Deadline::Duration header;  // for the head, counted from the connection or the first byte after an idle wait
    net::Deadline::Duration idle;    // between requests
    // Over TLS the next request may already sit decrypted in the library, so the socket
    // cannot tell an idle connection: one limit then covers the idle wait and the head.
    net::Deadline::Duration idleAndHeader;
    net::Deadline::Duration stall;  // a request being served, once its bytes stop moving
    uint32_t headerBytes;

    explicit ConnectionLimits(const core::WebConfig& config)
        : header(config.HeaderTimeout),
          idle(config.KeepaliveTimeout),
          idleAndHeader(idle == idle.zero() || header == header.zero() ? idle.zero() : std::max(idle, header)),
          stall(config.IoTimeout),
          headerBytes(config.MaxHeaderBytes > 0 && config.MaxHeaderBytes < UINT32_MAX
                          ? static_cast<uint32_t>(config.MaxHeaderBytes)
                          : UINT32_MAX) {}
};

asio::awaitable<void> Server::serveConnection(tcp::socket tcpSocket, net::Admission admission) {
    try {
        net::Stream socket(std::move(tcpSocket));
        if (tls_ && !co_await startTls(socket)) co_return;
        beast::flat_buffer buffer;
        ConnectionScratch scratch;
        // SECURITY: every phase has its time: the head must arrive within its time, a
        // connection between requests idles only so long, and a request being served is cut
        // once its bytes stop moving.
        net::Deadline deadline(socket.Socket());
        const ConnectionLimits limits(config_);
        for (bool first = true;; first = false) {
            if (!co_await serveRequest(socket, buffer, deadline, limits, first, admission.Host(), scratch)) co_return;
        }
    } catch (const std::exception& e) {
        logger_.Error("Web connection failed: {}", e.what());
    }
}

asio::awaitable<bool> Server::serveRequest(net::Stream& socket, beast::flat_buffer& buffer, net::Deadline& deadline,
                                           const ConnectionLimits& limits, bool first, const std::string& client,
                                           ConnectionScratch& scratch) {
    // Waits for the next request to begin. A client that pipelines, or answers quickly, has
    // sent it by now: what has arrived is taken at once, and only a connection with nothing
    // there waits (with its idle time).
    bool idle = !first && buffer.size() == 0;
    if (idle && !socket.Secure() && takeArrived(socket.Socket(), buffer)) idle = false;
    if (idle && !socket.Secure()) {
        deadline.Within(limits.idle);
        auto [waitError] = co_await socket.Socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (waitError || deadline.Expired()) co_return false;
    }

    // Reads the head.
    deadline.Within(idle && socket.Secure() ? limits.idleAndHeader : limits.header);
    auto [readError, parser] = co_await ReadRequestHead(socket, buffer, limits.headerBytes);
    if (readError && deadline.Expired()) co_return false;
    deadline.WhileMoving(limits.stall);
    if (readError) {
        // The head's bytes are of no more use; a lingering close holds on for a while.
        buffer.clear();
        buffer.shrink_to_fit();
        if (readError == http::error::header_limit) {
            co_await refuseRequest(socket, "431 Request Header Fields Too Large");
        } else if (readError.category() == make_error_code(http::error::end_of_stream).category() &&
                   readError != http::error::end_of_stream && readError != http::error::partial_message) {
            co_await refuseRequest(socket, "400 Bad Request");
        }
        co_return false;
    }
    auto target = ParseRequestTarget(parser->get().target());
    if (!target) {
        co_await refuseRequest(socket, "400 Bad Request");
        co_return false;
    }

    // Answers it and writes the request log line.
    auto started = std::chrono::steady_clock::now();
    Exchange ex(socket, buffer, std::move(parser), std::move(*target), client, scratch);
    co_await dispatch(ex);
    logRequest(ex, std::chrono::steady_clock::now() - started);
    scratch.Trim();

    // Keeps the connection for the next request, past what is left of this one's body.
    if (!ex.Reusable()) {
        co_await lingeringClose(socket);
        co_return false;
    }
    if (ex.BodyPending()) {
        auto [bodyError, dropped] = co_await ex.ReadBody(kMaxDiscardBody);
        if (bodyError != BodyError::none) {
            co_await lingeringClose(socket);
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> Server::dispatch(Exchange& ex) {
    // Guard: a handler that throws gets a 500 (when nothing was sent yet), a line in the
    // log, and the server serves on.
    std::string failure;
    try {
        if (crossSite(ex)) {
            logger_.Warn("Refused cross-site request {} {} from {}", ex.Method(), QuoteForLog(ex.Target().rawPath),
                         ex.ClientAddress());
            co_await ex.SendError(http::status::forbidden, "拒绝跨站请求");
            co_return;
        }
        std::string wildcard;
        const Route* route = findRoute(ex.Verb(), ex.Target().path, &wildcard);
        if (!route) {
            if (auto to = trailingSlashTarget(ex.Verb(), ex.Target().path)) {
                std::string location = *to;
                if (ex.Target().hasQuery) location += "?" + ex.Target().rawQuery;
                co_await ex.Redirect(ex.Verb() == http::verb::get ? http::status::moved_permanently
                                                                  : http::status::temporary_redirect,
                                     std::move(location));
            } else {
                co_await ex.Send(http::status::not_found, "text/plain", "404 page not found");
            }
            co_return;
        }
        ex.wildcard = std::move(wildcard);
        if (route->needsSession && !co_await authRequired(ex)) co_return;
        // SECURITY: the account's rights come from the route, before any handler runs.
        if (route->writes && !ex.account->CanWrite()) {
            co_await ex.SendError(http::status::forbidden, "该用户没有写入权限");
            co_return;
        }
        co_await (this->*(route->handler))(ex);
        if (!ex.Responded()) throw std::logic_error("handler ended without an answer");
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    logger_.Error("Request {} {} failed: {}", ex.Method(), QuoteForLog(ex.Target().rawPath), failure);
    if (!ex.Responded()) {
        ex.CloseAfter();
        co_await ex.Send(http::status::internal_server_error, "", "");
    } else {
        ex.CloseAfter();
    }
}

void Server::logRequest(const Exchange& ex, std::chrono::steady_clock::duration took) const {
    RequestLogFields fields;
    fields.time = localTimeText(std::time(nullptr));
    fields.status = ex.Status();
    fields.took = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    fields.client = ex.ClientAddress();
    fields.method = ex.Method();
    fields.rawPath = ex.Target().rawPath;
    fields.rawQuery = ex.Target().rawQuery;
    fields.hasQuery = ex.Target().hasQuery;
    if (colourLog_) {
        fields.statusColour = statusColour(ex.Status());
        fields.methodColour = methodColour(ex.Method());
        fields.reset = "\x1b[0m";
    }
    // Each thread writes its lines through one buffer of its own, kept between requests.
    thread_local std::string line;
    line.clear();
    AppendRequestLogLine(line, fields);
    core::WriteAll(1, line);
}

asio::awaitable<void> Server::cleanupSessions(std::stop_token stop) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    std::stop_callback onStop(stop, [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    while (!stop.stop_requested()) {
        timer->expires_after(kSweepPeriod);
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (stop.stop_requested()) break;
        if (ec == asio::error::operation_aborted) continue;
        sessions_->Sweep();
    }
}

asio::awaitable<void> Server::renderTemplate(Exchange& ex, std::string_view name) {
    auto page = FindAsset(name);
    if (!page) throw std::runtime_error(fmt::format("page {} is not built in", name));
    // SECURITY: no other site may frame the pages (click-jacking), and their links and calls
    // tell other sites nothing of the paths being browsed.
    ex.AddHeader("Content-Security-Policy", "frame-ancestors 'none'");
    ex.AddHeader("Referrer-Policy", "same-origin");
    co_await ex.Send(http::status::ok, "text/html; charset=utf-8", std::string(*page));
}

}  // namespace tolvane::web
