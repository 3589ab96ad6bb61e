#pragma once
// The plain HTTP port a monitoring system scrapes: GET /metrics answers the rendered counters,
// GET /healthz answers "ok", anything else 404. No login: it is meant for a loopback or an
// internal address. Every connection is bounded in head size, time and number.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/logger.h"
#include "net/asio.h"

namespace tolvane::net {

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
public:
    // Binds host:port (port 0 takes a free one) and serves until the stop token fires; each
    // scrape answers what `render` returns then. It is served on the given loop.
    static core::Result<std::shared_ptr<MetricsServer>> Start(const asio::any_io_executor& executor, const std::string& host,
                                                              uint16_t port, std::function<std::string()> render,
                                                              core::Logger& log, std::stop_token stop);
    uint16_t Port() const { return port_; }

private:
    MetricsServer(const asio::any_io_executor& executor, tcp::acceptor acceptor, std::function<std::string()> render, core::Logger& log);
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(tcp::socket socket);

    asio::strand<asio::any_io_executor> strand_;
    tcp::acceptor acceptor_;
    std::function<std::string()> render_;
    core::Logger& log_;
    uint16_t port_ = 0;
    int open_ = 0;  // connections being served; touched on the strand only
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace tolvane::net
