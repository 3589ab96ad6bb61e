/*
 * Serves metrics and a health check over HTTP with coroutines. Start resolves the host and opens
 * the listening socket, and only then builds the server and spawns its accept loop. The loop hands
 * each connection it keeps to its own serve coroutine, which reads and answers requests one after
 * another. These coroutines are spawned on one strand, and a stop request is posted to it too, so
 * the acceptor and the connection count need no lock.
 */
#include "net/metrics_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

#include <fmt/format.h>

#include "net/spawn.h"

namespace tolvane::net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// SECURITY: a scraper needs one small request at a time; anything bigger, slower or more
// numerous is someone else, and is closed.
constexpr size_t kMaxHeadBytes = 4096;
// Set anew for each request, it covers waiting, rendering and sending together: a read that takes
// 7 s leaves 3 s for the rest.
constexpr auto kRequestTimeout = 10s;
constexpr int kMaxConnections = 8;
constexpr int kMaxRequestsPerConnection = 100;

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

core::Result<tcp::endpoint> endpointOf(const asio::any_io_executor& executor, const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(address, port);
    // Reached only when the host is not a literal address; the lookup blocks the calling thread.
    tcp::resolver resolver(executor);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty())
        return core::Fail(core::ErrorKind::other, fmt::format("cannot resolve {}: {}", host, ec.message()));
    return found.begin()->endpoint();
}

}  // namespace

core::Result<std::shared_ptr<MetricsServer>> MetricsServer::Start(const asio::any_io_executor& executor, const std::string& host,
                                                                  uint16_t port, std::function<std::string()> render,
                                                                  core::Logger& log, std::stop_token stop) {
    auto where = fmt::format("failed to listen on {}:{}: ", host, port);
    auto endpoint = endpointOf(executor, host, port);
    if (!endpoint) return core::Fail(core::ErrorKind::other, where + endpoint.error().message);
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    // Each step runs only while ec is clear, so the message below tells the first failure. The
    // option must precede bind to affect it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Fail(core::ErrorKind::other, where + ec.message());

    std::shared_ptr<MetricsServer> server(new MetricsServer(executor, std::move(acceptor), std::move(render), log));
    // The server itself stores the callback, so a shared pointer captured in it would form a cycle
    // and keep the server alive.
    std::weak_ptr<MetricsServer> weak = server;
    server->onStop_.emplace(std::move(stop), std::function<void()>([weak] {
                                if (auto self = weak.lock())
                                    asio::post(self->strand_, [self] {
                                        boost::system::error_code ignored;
                                        self->acceptor_.close(ignored);
                                    });
                            }));
    // The pointer is passed as a parameter because the coroutine frame keeps its parameters, while
    // the lambda and any captures are gone after this statement.
    Spawn(server->strand_,
          [](std::shared_ptr<MetricsServer> self) -> asio::awaitable<void> { co_await self->acceptLoop(); }(server),
          log, "Metrics accept loop");
    return server;
}

MetricsServer::MetricsServer(const asio::any_io_executor& executor, tcp::acceptor acceptor, std::function<std::string()> render,
                             core::Logger& log)
    : strand_(asio::make_strand(executor)), acceptor_(std::move(acceptor)), render_(std::move(render)), log_(log) {
    boost::system::error_code ec;
    // Asked of the socket, not copied from the argument, so that port 0 yields the port the system
    // picked.
    port_ = acceptor_.local_endpoint(ec).port();
}

asio::awaitable<void> MetricsServer::acceptLoop() {
    auto self = shared_from_this();
    while (acceptor_.is_open()) {
        auto [ec, socket] = co_await acceptor_.async_accept(strand_, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Closing the acceptor on stop ends the pending accept with operation_aborted, which
            // is how the loop normally finishes.
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            continue;
        }
        if (open_ >= kMaxConnections) continue;  // the socket closes here
        // Counted before the coroutine starts, so the next accept already sees it: while 8 are
        // served, a ninth is accepted and dropped.
        ++open_;
        Spawn(strand_,
              [](std::shared_ptr<MetricsServer> self, tcp::socket socket) -> asio::awaitable<void> {
                  co_await self->serve(std::move(socket));
                  --self->open_;
              }(self, tcp::socket(std::move(socket))),
              log_, "Metrics connection");
    }
}

asio::awaitable<void> MetricsServer::serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across the connection's requests: a read may already take in the start of the next
    // request, which a buffer made per request would lose.
    beast::flat_buffer buffer(kMaxHeadBytes);
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxHeadBytes);
        parser.body_limit(0);
        stream.expires_after(kRequestTimeout);
        auto [readError, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read;
        if (readError) break;
        const auto& request = parser.get();
        std::string_view target = request.target();
        target = target.substr(0, target.find('?'));
        bool get = request.method() == http::verb::get;

        http::response<http::string_body> response;
        response.version(request.version());
        // The version must be set first, since it decides whether keep-alive is the default or has
        // to be stated in a header.
        response.keep_alive(request.keep_alive());
        if (get && target == "/metrics") {
            response.result(http::status::ok);
            response.set(http::field::content_type, kExpositionType);
            response.body() = render_();
        } else if (get && target == "/healthz") {
            response.result(http::status::ok);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "ok";
        } else {
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "not found\n";
        }
        // Derives Content-Length from the body, so it must come after the body is set; a client on
        // a kept connection finds the answer's end by it.
        response.prepare_payload();
        auto [writeError, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (writeError || !response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace tolvane::net
